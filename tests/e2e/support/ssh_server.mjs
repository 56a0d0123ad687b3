// A real OpenSSH server for end-to-end tests: /usr/sbin/sshd on 127.0.0.1
// with a temporary host key and user key, its sessions' HOME a folder of the
// test, started by the test and stopped with it.
//
// The program runs the real /usr/bin/ssh, which takes ~/.ssh from the
// account's home in the password database, not from HOME. So that the
// program's ssh trusts this server and offers its user key without touching
// the real ~/.ssh, the program starts in a mount namespace of its own where
// the account's home is the test's home, whose .ssh holds the key and the
// known host (`withPrivateAccountHome`, `trustServer`).

import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";

import { Child, until } from "./processes.mjs";

const kSshd = "/usr/sbin/sshd";
const kKeygen = "/usr/bin/ssh-keygen";

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const isRoot = () => process.getuid?.() === 0;

// The unshare arguments that give a process a mount namespace of its own:
// as root directly, otherwise inside a user namespace that keeps the uid.
const namespaceArguments = () => (isRoot() ? ["--mount"] : ["--user", "--map-current-user", "--mount"]);

// Why this machine cannot run the test, or null.
export function sshUnavailableReason() {
  if (!existsSync(kSshd) || !existsSync(kKeygen)) return "the OpenSSH server is not installed (Debian openssh-server)";
  if (!existsSync("/usr/bin/ssh")) return "the OpenSSH client is not installed (Debian openssh-client)";
  const probe = mkdtempSync(join(tmpdir(), "vz-e2e-ns-"));
  try {
    execFileSync("unshare", [...namespaceArguments(), "sh", "-c", `mount --bind '${probe}' '${userInfo().homedir}'`], {
      stdio: "ignore",
    });
    return null;
  } catch {
    return "this machine cannot give a process a private mount namespace (unshare), so ssh would use the real ~/.ssh";
  } finally {
    rmSync(probe, { recursive: true, force: true });
  }
}

export class SshServer {
  static async start() {
    const server = new SshServer();
    try {
      await server.#start();
    } catch (error) {
      await server.stop();
      throw error;
    }
    return server;
  }

  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "vz-e2e-sshd-"));
    // The remote user's HOME in this server's sessions.
    this.home = join(this.root, "home");
    this.user = userInfo().username;
  }

  async #start() {
    if (isRoot() && !existsSync("/run/sshd")) {
      // sshd's privilege separation folder, when running as root.
      mkdirSync("/run/sshd", { recursive: true, mode: 0o755 });
    }
    mkdirSync(this.home, { recursive: true });
    for (const key of ["host_key", "user_key"]) {
      execFileSync(kKeygen, ["-q", "-t", "ed25519", "-N", "", "-f", join(this.root, key)], { stdio: "ignore" });
    }
    copyFileSync(join(this.root, "user_key.pub"), join(this.root, "authorized_keys"));
    this.port = await freePort();
    const config = join(this.root, "sshd_config");
    writeFileSync(
      config,
      [
        `Port ${this.port}`,
        "ListenAddress 127.0.0.1",
        `HostKey ${join(this.root, "host_key")}`,
        `AuthorizedKeysFile ${join(this.root, "authorized_keys")}`,
        "StrictModes no",
        "UsePAM no",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "PubkeyAuthentication yes",
        "PidFile none",
        "PermitRootLogin prohibit-password",
        `AllowUsers ${this.user}`,
        `SetEnv HOME=${this.home}`,
        "",
      ].join("\n"),
    );
    this.sshd = new Child(kSshd, ["-D", "-e", "-f", config]);
    await until("sshd to listen", () => (this.sshd.output.includes("Server listening on 127.0.0.1") ? true : undefined));
  }

  get userKey() {
    return join(this.root, "user_key");
  }

  // The known_hosts line that trusts this server.
  get knownHost() {
    const key = readFileSync(join(this.root, "host_key.pub"), "utf8").trim().split(" ").slice(0, 2).join(" ");
    return `[127.0.0.1]:${this.port} ${key}\n`;
  }

  // A folder of the remote user's home.
  makeRemoteFolder(name) {
    const folder = join(this.home, name);
    mkdirSync(folder, { recursive: true });
    return folder;
  }

  async stop() {
    await this.sshd?.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}

// A program to start instead of `program`: it becomes `program` in a mount
// namespace where the account's home is HOME (the test home, which the
// Desktop's wrapper sets), keeping its process id.
export function withPrivateAccountHome(server, program) {
  const launcher = join(server.root, "velmora-zenth-desktop");
  writeFileSync(
    launcher,
    [
      "#!/bin/sh",
      `exec unshare ${namespaceArguments().join(" ")} sh -c 'mount --bind "$HOME" "$1" && shift && exec "$@"' sh '${userInfo().homedir}' '${program}' "$@"`,
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  return launcher;
}

// Sets up the test home's .ssh for `server`: its user key as the default
// identity and the server as a known host.
export function trustServer(desktop, server) {
  const ssh = join(desktop.home, ".ssh");
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  copyFileSync(server.userKey, join(ssh, "id_ed25519"));
  chmodSync(join(ssh, "id_ed25519"), 0o600);
  writeFileSync(join(ssh, "known_hosts"), server.knownHost, { mode: 0o600 });
}
