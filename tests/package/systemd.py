#!/usr/bin/env python3
"""The systemd units, live (needs root):

  tests/package/systemd.py [RELEASE...]      (default: bookworm trixie)

For each RELEASE: a minimal root of that release made with mmdebstrap, in which apt installs that
release's package, booted with systemd-nspawn. The packaged units are switched on as their header
comment tells a user, with the service pointed at the mock world. Checks the run, the zone, the
journal, a wrong key, a missing secret file, the timer, the service's security score, no secret
in the journal, and that removing the package stops and disables the timer and purging it
removes /etc/zonepoint. Stops everything it started; the first step that fails ends the run with
the step and why.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from steps import (PRIVATE_MOUNTS, ROOT, MockWorld, StepFailed, ensure, mock_keys, note, package,  # noqa: E402
                   run_check, sources, step)

MAX_EXPOSURE = 1.5
BOOT_SECONDS = 120


class Machine:
    """A root booted with systemd-nspawn; commands run inside it through nsenter."""

    def __init__(self, root: str, log: str):
        self.log = log
        with open(log, "wb") as out:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-q", "-D", root, "-b", "--register=no", "--keep-unit", "--console=passive",
                 "-M", f"zonepoint-test-{os.getpid()}"], stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.init = None

    def container_init(self):
        """The container's systemd: nspawn's child named systemd. Until it runs, that child is
        nspawn's own helper, which exits once it has started the container's init, so the PID
        is looked for again on every round."""
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.nspawn.pid)], stdout=subprocess.PIPE,
                                  text=True).stdout.split()
        for pid in children:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "systemd":
                        return pid
            except OSError:
                pass
        return None

    def wait_until_running(self) -> None:
        note("boot")
        state, deadline = "", time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline and self.nspawn.poll() is None:
            self.init = self.container_init()
            if self.init:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    break
            time.sleep(0.2)
        print(f"   system: {state or 'unknown'} (systemd PID {self.init or 'none'})", flush=True)
        if state in ("running", "degraded"):
            return
        with open(self.log, errors="replace") as f:
            print("\n".join(f.read().splitlines()[-30:]))
        if self.nspawn.poll() is not None:
            raise StepFailed("the system did not boot: systemd-nspawn ended (its log is above)")
        if not self.init:
            raise StepFailed(f"the system did not boot: no systemd in the container after {BOOT_SECONDS} s")
        raise StepFailed(f"the system did not boot: systemd (PID {self.init}) is '{state or 'unreachable'}' "
                         f"after {BOOT_SECONDS} s")

    def run(self, *command: str, input: str = None, check: bool = True) -> subprocess.CompletedProcess:
        proc = subprocess.run(["nsenter", "-t", self.init, "-a", *command], input=input, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        if check and proc.returncode != 0:
            raise StepFailed(f"{' '.join(command)}: exit status {proc.returncode}: {proc.stdout.strip()}")
        return proc

    def shell(self, script: str, **kw) -> subprocess.CompletedProcess:
        return self.run("sh", "-ec", script, **kw)

    def journal(self, *args: str) -> str:
        return self.run("journalctl", "--no-pager", "-o", "cat", *args).stdout

    def stop(self) -> None:
        if self.nspawn.poll() is None:
            self.nspawn.terminate()  # nspawn shuts a booted container down cleanly
            try:
                self.nspawn.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()


def header_steps() -> list:
    """The user's steps, as the service's header comment gives them."""
    with open(os.path.join(ROOT, "dist/zonepoint.service")) as f:
        steps = [line[len("#   "):] for line in f.read().splitlines() if line.startswith("#   ")]
    print("   " + "\n   ".join(steps))
    if not any(line.endswith("env.json  # then edit it") for line in steps):
        raise StepFailed("the header comment no longer says where to edit")
    if len(steps) != 2:
        raise StepFailed("the header comment's steps are not two")
    return [re.sub(r" *# then edit it$", "", line) for line in steps]


def check_release(release: str, work: str) -> None:
    key, secret = mock_keys()
    deb = package("amd64", release)
    root = os.path.join(work, "root")
    shutil.copy(deb, os.path.join(work, "zonepoint.deb"))
    step(f"{release}: a minimal root, apt installing the package in it",
         [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=minbase",
          "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
          "--include=systemd,systemd-sysv,dbus,ca-certificates", f"--include={work}/zonepoint.deb",
          release, root, *sources(release)])
    print(step(f"{release}: installed", ["chroot", root, "dpkg-query", "-W", "-f=${Package} ${Version}\\n",
                                          "zonepoint", "systemd"]).rstrip())

    note("the mock world, its CA in the root's system store")
    world = MockWorld(os.path.join(work, "state"))
    machine = None
    try:
        shutil.copy(os.path.join(world.state, "ca.pem"),
                    os.path.join(root, "usr/local/share/ca-certificates/zonepoint-test.crt"))
        step("update-ca-certificates", ["chroot", root, "update-ca-certificates"])
        machine = Machine(root, os.path.join(work, "boot.log"))
        machine.wait_until_running()
        check_units(machine, world, key, secret)
    finally:
        if machine:
            machine.stop()
        world.stop()


def check_units(machine: Machine, world: MockWorld, key: str, secret: str) -> None:
    note("set up as the service's header comment says")
    first, second = header_steps()
    # The mock's proxy for the service first, so that the timer's runs reach the mock world too.
    machine.shell("mkdir -p /etc/systemd/system/zonepoint.service.d && "
                  "cat >/etc/systemd/system/zonepoint.service.d/mock-world.conf",
                  input=f"[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:{world.port}\n")
    machine.run("systemctl", "daemon-reload")
    machine.run("bash", "-ec", first)
    with open(os.path.join(world.state, "env.json")) as f:  # "then edit it": the mock's keys and domains
        machine.shell("cat >/etc/zonepoint/env.json", input=f.read())
    print("   " + machine.run("bash", "-ec", second).stdout.strip())
    print("   " + machine.run("stat", "-c", "%a %U %n", "/etc/zonepoint/env.json").stdout.strip())
    if machine.run("systemctl", "is-enabled", "zonepoint.timer", check=False).stdout.strip() != "enabled":
        raise StepFailed("the timer is not enabled")

    note("systemctl start zonepoint.service")
    machine.run("systemctl", "start", "zonepoint.service")
    journal = machine.journal("-u", "zonepoint.service")
    print("   " + "\n   ".join(journal.splitlines()))
    for line in ("UPDATED example.com", "UPDATED home.example.com"):
        if line not in journal.splitlines():
            raise StepFailed(f"no line '{line}' in the journal")
    if world.stale_left():
        raise StepFailed(f"{world.stale_left()} stale records left")

    def status() -> str:
        return machine.run("systemctl", "show", "-P", "ExecMainStatus", "zonepoint.service").stdout.strip()

    note("a wrong key")
    machine.shell('sed -i "s/\\"secretapikey\\": \\"[^\\"]*\\"/\\"secretapikey\\": \\"wrong\\"/" '
                  "/etc/zonepoint/env.json")
    if machine.run("systemctl", "start", "zonepoint.service", check=False).returncode == 0:
        raise StepFailed("the service started with a wrong key")
    print(f"   exit status {status()}")
    if status() != "1":
        raise StepFailed(f"exit status {status()}, not 1")
    refusal = [line for line in machine.journal("-u", "zonepoint.service").splitlines() if "Invalid API key" in line]
    if not refusal:
        raise StepFailed("no 'Invalid API key' in the journal")
    print("   " + refusal[-1])

    note("no /etc/zonepoint/env.json")
    machine.run("rm", "/etc/zonepoint/env.json")
    if machine.run("systemctl", "start", "zonepoint.service", check=False).returncode == 0:
        raise StepFailed("the service started without its secret file")
    shown = machine.run("systemctl", "status", "zonepoint.service", "--no-pager", check=False).stdout
    print("   " + "\n   ".join(line for line in shown.splitlines() if re.search("Main PID|Process:", line)))
    print(f"   exit status {status()}")
    if status() != "243":
        raise StepFailed(f"exit status {status()}, not 243 (CREDENTIALS)")

    note("the timer")
    timers = machine.run("systemctl", "list-timers", "--all", "--no-pager").stdout
    print("   " + "\n   ".join(timers.splitlines()))
    if "zonepoint.timer" not in timers:
        raise StepFailed("the timer is not listed")

    note("systemd-analyze security")
    security = machine.run("systemd-analyze", "security", "--no-pager", "zonepoint.service").stdout
    print("   " + "\n   ".join(security.splitlines()[-3:]))
    score = re.search(r"Overall exposure level for zonepoint\.service: ([0-9.]+)", security)
    print(f"   exposure {score.group(1) if score else 'unknown'} (at most {MAX_EXPOSURE})")
    if not score or float(score.group(1)) > MAX_EXPOSURE:
        raise StepFailed(f"exposure {score.group(1) if score else 'unknown'} is above {MAX_EXPOSURE}")

    note("no secret anywhere in the journal")
    journal = machine.journal()
    if key in journal or secret in journal:
        raise StepFailed("a secret reached the journal")
    print(f"   no secret in the journal ({len(journal.splitlines())} lines)")

    note("apt remove: the timer stopped and disabled")
    apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"]
    said = machine.run(*apt, "remove", "zonepoint").stdout
    print("   " + "\n   ".join(line for line in said.splitlines() if re.match(r"(Removing|Removed) ", line)))
    timers = machine.run("systemctl", "list-timers", "--all", "--no-pager").stdout
    if "zonepoint" in timers:
        raise StepFailed(f"the timer is still listed after removal:\n{timers}")
    print("   list-timers: " + timers.strip().splitlines()[-1] + ", none of them zonepoint's")
    # -L: once the package is gone the link dangles, and test -e follows it to nothing.
    if machine.run("test", "-L", "/etc/systemd/system/timers.target.wants/zonepoint.timer", check=False).returncode == 0:
        raise StepFailed("the timer's enable link is left after removal")
    print("   is-enabled: " + machine.run("systemctl", "is-enabled", "zonepoint.timer", check=False).stdout.strip())
    if machine.run("test", "-d", "/etc/zonepoint", check=False).returncode != 0:
        raise StepFailed("removal (not purge) took /etc/zonepoint")

    note("apt purge: /etc/zonepoint gone")
    said = machine.run(*apt, "purge", "zonepoint").stdout
    print("   " + "\n   ".join(line for line in said.splitlines() if line.startswith("Purging ")))
    if machine.run("test", "-e", "/etc/zonepoint", check=False).returncode == 0:
        raise StepFailed("/etc/zonepoint is left after purge")
    print("   " + machine.run("dpkg-query", "-W", "-f=${Status}\\n", "zonepoint", check=False).stdout.strip())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("releases", nargs="*", default=["bookworm", "trixie"])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("systemd.py needs root (mmdebstrap, systemd-nspawn)")
    ensure("mmdebstrap", "systemd-container", "systemd", "python3-h2", "openssl", "util-linux")
    for release in args.releases:
        print(f"==== {release}", flush=True)
        work = tempfile.mkdtemp(prefix="zonepoint-systemd-", dir="/var/tmp")
        try:
            check_release(release, work)
        finally:
            subprocess.run(["rm", "-rf", "--one-file-system", work])
        print(f"{release}: systemd checks passed", flush=True)
    print(f"systemd checks passed: {' '.join(args.releases)}")


if __name__ == "__main__":
    sys.exit(run_check(main))
