// Runs one folder of the page's tests with Node's test runner:  node test/run.mjs logic|browser
// The tests are TypeScript: each is bundled with esbuild (packages stay external) into
// node_modules/.cache, from where Node finds the page's packages.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const suite = process.argv[2];
const only = process.argv.slice(3);
if (!suite) {
  console.error("usage: node test/run.mjs <folder under test/> [test file names...]");
  process.exit(2);
}
const srcDir = join(here, suite);
const outDir = join(here, "..", "node_modules", ".cache", "orvel-tests", suite);
rmSync(outDir, { recursive: true, force: true });
const entries = readdirSync(srcDir)
  .filter((f) => f.endsWith(".test.ts") && (only.length === 0 || only.some((o) => f.startsWith(o))))
  .map((f) => join(srcDir, f));
if (entries.length === 0) {
  console.error(`no tests in ${srcDir}`);
  process.exit(2);
}
await esbuild.build({
  entryPoints: entries,
  outdir: outDir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  jsx: "automatic",
  jsxImportSource: "preact",
  sourcemap: "inline",
  loader: { ".svg": "text" },
  define: {
    __ORVEL_SERVICE_URL__: JSON.stringify("http://127.0.0.1:9"),
    __ORVEL_SERVICE_ANON_KEY__: JSON.stringify("test-anon-key"),
    __ORVEL_TERMS_URL__: JSON.stringify("https://orvel.dev/terms"),
    __ORVEL_UI_DIR__: JSON.stringify(join(here, "..")),
  },
  logLevel: "warning",
});
const files = readdirSync(outDir).filter((f) => f.endsWith(".mjs")).map((f) => join(outDir, f));
// The service client needs a WebSocket class; Node 20 has one behind a flag.
const flags = typeof WebSocket === "undefined" ? ["--experimental-websocket"] : [];
const r = spawnSync(process.execPath, [...flags, "--enable-source-maps", "--test", "--test-concurrency=1", ...files], {
  stdio: "inherit",
});
process.exit(r.status ?? 1);
