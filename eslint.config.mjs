// ESLint for the page (ui/), the service stand-in (devservice/), the walk-through
// (scripts/walkthrough/) and the test fixtures in Node.js. Run by `make lint`.
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";

// One style: double quotes, ES modules, semicolons.
const style = {
  quotes: ["error", "double", { avoidEscape: true }],
  semi: ["error", "always"],
};

// What finds real faults, beyond the recommended set.
const faults = {
  eqeqeq: ["error", "always", { null: "ignore" }],
  "no-unused-vars": ["error", { args: "none", caughtErrors: "none", ignoreRestSiblings: true, varsIgnorePattern: "^_" }],
  "no-var": "error",
  "prefer-const": ["error", { destructuring: "all" }],
};

export default [
  { ignores: ["**/node_modules/**", "build*/**", "dist/**", "ui/dist/**", "devservice/public/vendor/**"] },
  {
    files: ["**/*.js", "**/*.mjs"],
    ...js.configs.recommended,
    languageOptions: { ecmaVersion: 2023, sourceType: "module", globals: { ...globals.node } },
    rules: { ...js.configs.recommended.rules, ...faults, ...style },
  },
  // Scripts that run in a browser page, and the Node.js scripts that hand functions to one
  // (Playwright's page.evaluate runs them in the page, where window and document exist).
  {
    files: ["devservice/public/**/*.js", "tests/fixtures/browser-receiver/public/**/*.js"],
    languageOptions: { sourceType: "script", globals: { ...globals.browser } },
  },
  {
    files: ["devservice/test/media.e2e.test.js", "scripts/walkthrough/lib/viewer.mjs", "tests/fixtures/browser-receiver/browser-receiver.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  ...tseslint.configs.recommended.map((c) => ({ ...c, files: ["ui/**/*.ts", "ui/**/*.tsx"] })),
  {
    files: ["ui/**/*.ts", "ui/**/*.tsx"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      ...faults,
      ...style,
      // TypeScript's own check (ui_typecheck) knows the names better than this rule.
      "no-unused-vars": "off",
      "@typescript-eslint/no-unused-vars": faults["no-unused-vars"],
      "no-undef": "off",
    },
  },
];
