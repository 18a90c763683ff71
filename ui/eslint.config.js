// Lint rules for the page. Beyond the recommended TypeScript and React sets, one boundary: only
// src/platform/ reaches the transport (the WebSocket, the web view's message handler and the
// platform's transport modules); the rest of the page goes through src/platform/index.ts.
import js from "@eslint/js";
import react from "eslint-plugin-react";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const transportModules = ["**/platform/browser", "**/platform/webkit", "**/platform/client"];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { react, "react-hooks": reactHooks },
    settings: { react: { version: "detect" } },
    rules: {
      ...react.configs.recommended.rules,
      ...react.configs["jsx-runtime"].rules,
      ...reactHooks.configs.recommended.rules,
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/platform/**"],
    rules: {
      "no-restricted-globals": ["error", { name: "WebSocket", message: "Only src/platform/ talks to the core." }],
      "no-restricted-properties": [
        "error",
        { object: "window", property: "webkit", message: "Only src/platform/ talks to the core." },
        { object: "globalThis", property: "webkit", message: "Only src/platform/ talks to the core." },
      ],
      "no-restricted-syntax": [
        "error",
        { selector: "MemberExpression[property.name='webkit']", message: "Only src/platform/ talks to the core." },
        { selector: "NewExpression[callee.property.name='WebSocket']", message: "Only src/platform/ talks to the core." },
      ],
      "no-restricted-imports": [
        "error",
        { patterns: [{ group: transportModules, message: "Use the platform module (src/platform/index.ts)." }] },
      ],
    },
  },
  {
    files: ["e2e/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
