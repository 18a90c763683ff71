// Runs only the end-to-end interpreter scenario: node e2e/interpret-run.mjs <build folder> [artifacts folder]
// The artifacts folder receives the screenshots and the WAV of what the meeting heard.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { interpretChecks } from "./interpret.mjs";

const buildDir = resolve(process.argv[2] ?? "../build/debug");
const artifacts = process.argv[3] ? resolve(process.argv[3]) : undefined;
const profile = mkdtempSync(join(tmpdir(), "ov-e2e-profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.OV_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
});
let failed = 0;
const check = async (name, body) => {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}\n     ${err instanceof Error ? err.message : String(err)}`);
  }
};
const expectEqual = (actual, expected, what) => {
  if (JSON.stringify(actual) !== JSON.stringify(expected))
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
};
try {
  await interpretChecks({ context, program: join(buildDir, "src", "orvenna"), buildDir, check, expectEqual, artifacts });
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
