// The browser and language-server scripts find their tools here. A missing tool ends the script
// with the status ctest reports as skipped, never as passed; under CI=true the script fails
// instead, so a missing install step shows.
import { accessSync, constants, existsSync } from "node:fs";
import { join } from "node:path";

export const skipCode = 77;

export function skip(why) {
  if (process.env.CI === "true") {
    console.error(`failed: ${why} (CI=true)`);
    process.exit(1);
  }
  console.log(`skipped: ${why}`);
  process.exit(skipCode);
}

// The path of the executable `name` on PATH, or null.
export function findTool(name) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    if (dir === "") continue;
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// The path of Chromium, skipping the script when it is missing.
export function needChromium() {
  const path = findTool("chromium");
  if (path === null) skip("chromium is not installed (apt-get install chromium)");
  return path;
}

// Skips the script when `dir` has no node_modules/<name>.
export function needNodePackage(dir, name) {
  if (!existsSync(join(dir, "node_modules", name))) skip(`${name} is not installed (npm ci in ${dir})`);
}
