// What a person would see go wrong on a screen, measured in the page: text that runs out of its
// card or out of the window, and controls that are out of view or covered.
import type { Page } from "playwright-core";

/** Every piece of text (each line box of each text node) and every control that reaches outside
 *  the content box of its card, or outside the window; empty when all stays inside. */
export function overflows(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const view = { left: 0, right: window.innerWidth };
    const scroller = document.scrollingElement!;
    if (scroller.scrollWidth > window.innerWidth) out.push(`the page is ${scroller.scrollWidth} px wide`);
    const content = document.querySelector(".root-content");
    if (content && content.scrollWidth > content.clientWidth) out.push(`the content area scrolls sideways (${content.scrollWidth} px)`);
    const describe = (t: string) => JSON.stringify(t.length > 40 ? t.slice(0, 37) + "…" : t);
    const check = (what: string, r: DOMRect, box: { left: number; right: number }, where: string) => {
      if (r.width === 0 && r.height === 0) return;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) {
        out.push(`${what} spans ${Math.round(r.left)}–${Math.round(r.right)} px, outside ${where} ${Math.round(box.left)}–${Math.round(box.right)}`);
      }
    };
    for (const card of Array.from(document.querySelectorAll<HTMLElement>(".orvel-section"))) {
      const cs = getComputedStyle(card);
      const r = card.getBoundingClientRect();
      const inner = { left: r.left + parseFloat(cs.paddingLeft), right: r.right - parseFloat(cs.paddingRight) };
      check("a card", r, view, "the window");
      const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent || !n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const line of Array.from(range.getClientRects())) check("text " + describe(n.textContent), line, inner, "its card");
      }
      for (const c of Array.from(card.querySelectorAll<HTMLElement>("button, input, [role=slider]"))) {
        check(c.tagName.toLowerCase() + " " + describe(c.textContent || c.getAttribute("aria-label") || ""), c.getBoundingClientRect(), inner, "its card");
      }
    }
    const header = document.querySelector(".root-header");
    if (header) {
      for (const e of Array.from(header.querySelectorAll<HTMLElement>("*"))) check("header " + e.className, e.getBoundingClientRect(), view, "the window");
    }
    return out;
  });
}

/** Whether the element is wholly inside the window and inside every box that clips it, and is what
 *  a click at its middle reaches; else why not. */
export function reachable(page: Page, selector: string): Promise<string | true> {
  return page.evaluate((sel) => {
    const el = document.querySelector<HTMLElement>(sel);
    if (!el) return "missing";
    const r = el.getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight + 0.5 || r.left < 0 || r.right > window.innerWidth + 0.5) {
      return `outside the window: ${Math.round(r.top)}–${Math.round(r.bottom)} of ${window.innerHeight}`;
    }
    for (let p = el.parentElement; p; p = p.parentElement) {
      const o = getComputedStyle(p).overflowY;
      if (o === "visible") continue;
      const c = p.getBoundingClientRect();
      if (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5) return `clipped by .${p.className}: ${Math.round(r.top)}–${Math.round(r.bottom)} in ${Math.round(c.top)}–${Math.round(c.bottom)}`;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === el || el.contains(hit))) return "covered by " + (hit ? hit.tagName + "." + hit.className : "nothing");
    return true;
  }, selector);
}
