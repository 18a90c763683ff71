// A Secret Service for one end-to-end run: its own session bus and an unlocked GNOME Keyring.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const STEP_TIMEOUT = 10_000;

/**
 * A Secret Service of the run's own: a session bus that activates nothing and an unlocked GNOME
 * Keyring on it, so the program's keys go to a keyring that lives and dies with the run.
 */
export async function startKeyring(work) {
  const conf = join(work, "bus.conf");
  writeFileSync(
    conf,
    `<busconfig><type>session</type><listen>unix:dir=${work}</listen><policy context="default">` +
      `<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
  );
  const bus = spawn("dbus-daemon", [`--config-file=${conf}`, "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise((resolveAddress, reject) => {
    let text = "";
    bus.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolveAddress(text.split("\n")[0]);
    });
    bus.on("error", reject);
    setTimeout(() => reject(new Error("dbus-daemon printed no address")), STEP_TIMEOUT);
  });
  const dirs = {};
  for (const name of ["keyring-home", "keyring-data", "keyring-run"]) {
    dirs[name] = join(work, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  const env = {
    ...process.env,
    HOME: dirs["keyring-home"],
    XDG_DATA_HOME: dirs["keyring-data"],
    XDG_RUNTIME_DIR: dirs["keyring-run"],
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  const keyring = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets", "--foreground"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("e2e");
  const until = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const owner = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env, encoding: "utf8" });
    if (owner.stdout?.includes("boolean true")) break;
    if (Date.now() > until) throw new Error("the keyring did not take the Secret Service name");
    await new Promise((r) => setTimeout(r, 50));
  }
  return { address, stop: () => [keyring, bus].forEach((p) => p.exitCode === null && p.kill("SIGTERM")) };
}

