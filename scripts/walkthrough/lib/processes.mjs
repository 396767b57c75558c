// What /proc says about the program's processes: the program itself, the web engine's web and
// network processes it starts, and the publisher when it runs apart. For the footprint benchmarks.
import fs from "node:fs";

const KB = 1024;

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return fallback;
  }
}

// The parent of `pid` from /proc/PID/stat (the name in parentheses may hold spaces and ')').
function parentOf(pid) {
  const stat = readOr(`/proc/${pid}/stat`, "");
  const close = stat.lastIndexOf(")");
  if (close < 0) return -1;
  return Number(stat.slice(close + 2).split(" ")[1]);
}

// Every live process below `root` (not `root` itself).
export function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const ppid = parentOf(name);
    if (ppid < 0) continue;
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const found = [];
  const queue = [...(children.get(root) || [])];
  while (queue.length) {
    const pid = queue.shift();
    found.push(pid);
    queue.push(...(children.get(pid) || []));
  }
  return found;
}

// The role a person would name a process by: the kernel keeps only 15 characters of its name.
export function roleOf(comm) {
  if (comm === "orvelstream") return "program";
  if (comm.startsWith("orvelstream-pub")) return "publisher";
  if (comm.startsWith("WebKitWebProces")) return "web";
  if (comm.startsWith("WebKitNetworkPr")) return "network";
  return comm;
}

// One reading of a process: resident, proportional and private dirty memory in bytes, threads and open
// descriptors; null once it has gone.
export function sample(pid) {
  const status = readOr(`/proc/${pid}/status`, null);
  if (status === null) return null;
  const field = (text, key) => {
    const m = new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(text);
    return m ? Number(m[1]) : NaN;
  };
  const rollup = readOr(`/proc/${pid}/smaps_rollup`, "");
  let fds = NaN;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    // gone, or not ours to read
  }
  return {
    pid,
    comm: readOr(`/proc/${pid}/comm`, "?").trim(),
    rss: field(status, "VmRSS") * KB,
    pss: field(rollup, "Pss") * KB,
    // Pages this process has written and shares with nobody (its heaps, stacks, buffers): where a
    // leak lands. Unlike PSS, and unlike clean private pages (a library's pages turn shared as soon
    // as another program maps them too), it does not move with what else runs on the machine.
    uss: field(rollup, "Private_Dirty") * KB,
    threads: field(status, "Threads"),
    fds,
  };
}

// The program's processes under the WebDriver that started it (the driver itself left out), each
// with its role; a second process of one role is "web#2" and so on.
export function programProcesses(driverPid) {
  const seen = new Map();
  const out = [];
  for (const pid of descendants(driverPid)) {
    const s = sample(pid);
    if (!s) continue;
    const base = roleOf(s.comm);
    const n = (seen.get(base) || 0) + 1;
    seen.set(base, n);
    out.push({ ...s, role: n === 1 ? base : `${base}#${n}` });
  }
  return out;
}

export const mb = (bytes) => bytes / (KB * KB);
export const fmtMb = (bytes) => `${mb(bytes).toFixed(1)}`;
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return NaN;
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
