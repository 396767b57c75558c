// Bundles the page into one folder the program embeds:
//   node build.mjs --out DIR --service-url URL --anon-key KEY --terms-url URL
// The output's file names are fixed (index.html, main.js, main.css, logo.svg): the program's
// build lists them before they exist.
import * as esbuild from "esbuild";
import { copyFile, mkdir, readdir, rm, stat } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));

export const OUTPUT_FILES = ["index.html", "main.js", "main.css", "logo.svg"];

function httpAddress(name, value, schemes) {
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${name} is not an address: ${JSON.stringify(value)}`);
  }
  if (!schemes.includes(url.protocol)) throw new Error(`${name} must be an ${schemes.join(" or ")} address: ${value}`);
  return value;
}

export async function buildPage({ out, serviceUrl, anonKey, termsUrl, minify = true }) {
  httpAddress("the service address", serviceUrl, ["http:", "https:"]);
  httpAddress("the terms address", termsUrl, ["https:"]);
  if (!anonKey) throw new Error("the anonymous key is empty");
  await mkdir(out, { recursive: true });
  // Only the fixed set of files lives there: anything else is a leftover of an older build.
  for (const name of await readdir(out)) {
    if (!OUTPUT_FILES.includes(name)) await rm(join(out, name), { recursive: true, force: true });
  }
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: { main: "src/main.tsx" },
    outdir: out,
    bundle: true,
    format: "iife",
    platform: "browser",
    target: ["es2020", "safari15", "chrome100"],
    jsx: "automatic",
    jsxImportSource: "preact",
    minify,
    sourcemap: false,
    legalComments: "eof",
    loader: { ".svg": "file" },
    assetNames: "[name]",
    define: {
      __ORVEL_SERVICE_URL__: JSON.stringify(serviceUrl),
      __ORVEL_SERVICE_ANON_KEY__: JSON.stringify(anonKey),
      __ORVEL_TERMS_URL__: JSON.stringify(termsUrl),
    },
    logLevel: "warning",
    metafile: true,
  });
  await copyFile(join(here, "index.html"), join(out, "index.html"));
  const sizes = {};
  for (const name of OUTPUT_FILES) sizes[name] = (await stat(join(out, name))).size;
  return { sizes, warnings: result.warnings };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      out: { type: "string", default: join(here, "dist") },
      "service-url": { type: "string" },
      "anon-key": { type: "string" },
      "terms-url": { type: "string" },
    },
  });
  try {
    const { sizes } = await buildPage({
      out: values.out,
      serviceUrl: values["service-url"] ?? "",
      anonKey: values["anon-key"] ?? "",
      termsUrl: values["terms-url"] ?? "",
    });
    const total = Object.values(sizes).reduce((a, b) => a + b, 0);
    console.log(`page: ${Object.entries(sizes).map(([n, s]) => `${n} ${s} B`).join(", ")}; ${total} B in all`);
  } catch (e) {
    console.error("page build failed:", e.message ?? e);
    process.exit(1);
  }
}
