#!/usr/bin/env python3
"""The systemd units, live (needs root):

  tests/package/systemd.py [RELEASE...]      (default: bookworm trixie)

For each RELEASE: a minimal root of that release made with mmdebstrap, in which apt installs that
release's package, booted with systemd-nspawn. The packaged units are switched on as their header
comment tells a user, with the service pointed at the mock world. Checks the run, the zone, the
journal, the units a hook starts (an address, and hostile text, as their instance), a wrong key, a
missing secret file, the README's failure notice (started by a failed run only, a hook's too), the
timer, the service's security score, no secret in the journal, and that removing the package stops
and disables the timer and purging it removes /etc/zonepoint. Stops everything it started. Each
check is said by name; a failed one is said with FAIL:, the checks that need it are skipped and the
others still run, and a table of every check, its verdict and its time ends the run.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import time

from checks import (ADDRESS, AUTOMOUNT, ROOT, MockWorld, Runner, StepFailed, command_line, inside, note, product,
                    release_root, run, scratch, step)
from steps import ensure, package, sources
from buildlib.releases import RELEASES

MAX_EXPOSURE = 1.5
BOOT_SECONDS = 120


class Machine:
    """A root booted with systemd-nspawn; commands run inside it through nsenter. As a context
    manager: booted and running at the start, shut down at the end."""

    def __init__(self, root: str, log: str):
        self.root, self.log, self.nspawn, self.init = root, log, None, None

    def __enter__(self) -> "Machine":
        with open(self.log, "wb") as out:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-q", "-D", self.root, "-b", "--register=no", "--keep-unit", "--console=passive",
                 "-M", f"zonepoint-test-{os.getpid()}"], stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        try:
            self.wait_until_running()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def container_init(self):
        """The container's systemd: nspawn's child named systemd. Until it runs, that child is
        nspawn's own helper, which exits once it has started the container's init, so the PID
        is looked for again on every round."""
        children = run(["ps", "-o", "pid=", "--ppid", str(self.nspawn.pid)], check=False, apart=True).stdout.split()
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
        return run(["nsenter", "-t", self.init, "-a", *command], input=input, check=check, timeout=600)

    def shell(self, script: str, **kw) -> subprocess.CompletedProcess:
        return self.run("sh", "-ec", script, **kw)

    def journal(self, *args: str) -> str:
        return self.run("journalctl", "--no-pager", "-o", "cat", *args).stdout

    def stop(self) -> None:
        if self.nspawn and self.nspawn.poll() is None:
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


@contextlib.contextmanager
def root(release: str, work: str, package: str):
    """A minimal root of RELEASE in which apt has installed PACKAGE."""
    shutil.copy(package, os.path.join(work, "zonepoint.deb"))
    with release_root(f"{release}: a minimal root, apt installing the package in it", os.path.join(work, "root"),
                      release, sources(release), "--variant=minbase", f"--hook-dir={AUTOMOUNT}",
                      "--include=systemd,systemd-sysv,dbus,ca-certificates", f"--include={work}/zonepoint.deb") as made:
        print(step(f"{release}: installed", inside(made, "dpkg-query", "-W", "-f=${Package} ${Version}\\n",
                                                    "zonepoint", "systemd")).rstrip())
        yield made


def trust_world(root: str, world: MockWorld) -> None:
    note("the mock world's CA in the root's system store")
    shutil.copy(os.path.join(world.state, "ca.pem"),
                os.path.join(root, "usr/local/share/ca-certificates/zonepoint-test.crt"))
    step("update-ca-certificates", inside(root, "update-ca-certificates"))


def set_up(machine: Machine, world: MockWorld) -> None:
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


def service_run(machine: Machine, world: MockWorld) -> None:
    note("systemctl start zonepoint.service")
    machine.run("systemctl", "start", "zonepoint.service")
    journal = machine.journal("-u", "zonepoint.service")
    print("   " + "\n   ".join(journal.splitlines()))
    for line in ("UPDATED example.com", "UPDATED home.example.com"):
        if line not in journal.splitlines():
            raise StepFailed(f"no line '{line}' in the journal")
    if world.stale_left():
        raise StepFailed(f"{world.stale_left()} stale records left")


HOOK_UNITS = {"zonepoint-address@": ADDRESS, "zonepoint-address6@": "2a01:4f8:c17:b8f::2"}
HOSTILE = "--dry-run x;y\nz"  # must reach the program whole, as --address's one argument


def hook_units(machine: Machine, world: MockWorld) -> None:
    note("the units a hook starts: the address as the instance, the service's sandbox")
    with open(os.path.join(world.state, "env.json")) as f:
        machine.shell("umask 077 && cat >/etc/zonepoint/env.json", input=f.read())
    for template in HOOK_UNITS:
        machine.shell(f"mkdir -p /etc/systemd/system/{template}.service.d && "
                      f"cat >/etc/systemd/system/{template}.service.d/mock-world.conf",
                      input=f"[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:{world.port}\n")
    machine.run("systemctl", "daemon-reload")
    lookups = world.requests_to(r"^/$")
    wants = {"zonepoint-address@": f"SERVER IP: {ADDRESS} (from --address)",
             "zonepoint-address6@": f"--address6 {HOOK_UNITS['zonepoint-address6@']} not used: "
                                    "no entry wants AAAA records"}
    for template, address in HOOK_UNITS.items():
        unit = f"{template}{machine.run('systemd-escape', '--', address).stdout.strip()}.service"
        print(f"   systemctl start {unit}")
        machine.run("systemctl", "start", unit)
        journal = machine.journal("-u", unit).splitlines()
        print("   " + "\n   ".join(journal))
        if wants[template] not in journal:
            raise StepFailed(f"{unit}: no line '{wants[template]}' in the journal")
        score = exposure(machine, unit)
        print(f"   {unit}: exposure {score}, zonepoint.service's {exposure(machine, 'zonepoint.service')}")
        if score != exposure(machine, "zonepoint.service"):
            raise StepFailed(f"{unit} is not held as zonepoint.service is")
    if world.requests_to(r"^/$") != lookups + 1:  # the IPv4 lookup of the run that was given an IPv6 address
        raise StepFailed(f"{world.requests_to(r'^/$') - lookups} address lookups, not 1")
    sent = world.requests_to(".")
    unit = f"zonepoint-address@{machine.run('systemd-escape', '--', HOSTILE).stdout.strip()}.service"
    print(f"   systemctl start {unit}")
    if machine.run("systemctl", "start", unit, check=False).returncode == 0:
        raise StepFailed(f"{unit} started")
    status = machine.run("systemctl", "show", "-P", "ExecMainStatus", unit).stdout.strip()
    said = machine.journal("-u", unit).splitlines()
    print(f"   exit status {status}\n   " + "\n   ".join(said))
    refusal = '--address was given "--dry-run x;y\\nz" (15 bytes), which is not an IPv4 address'
    if status != "1" or not any(line.endswith(refusal) for line in said):
        raise StepFailed(f"{unit}: not the refusal of its whole instance, with status 1")
    if world.requests_to(".") != sent:
        raise StepFailed(f"{unit}: a request was sent")


def exposure(machine: Machine, unit: str) -> str:
    security = machine.run("systemd-analyze", "security", "--no-pager", unit).stdout
    score = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security)
    return score.group(1) if score else "unknown"


def main_status(machine: Machine) -> str:
    return machine.run("systemctl", "show", "-P", "ExecMainStatus", "zonepoint.service").stdout.strip()


def wrong_key(machine: Machine) -> None:
    note("a wrong key")
    machine.shell('sed -i "s/\\"secretapikey\\": \\"[^\\"]*\\"/\\"secretapikey\\": \\"wrong\\"/" '
                  "/etc/zonepoint/env.json")
    if machine.run("systemctl", "start", "zonepoint.service", check=False).returncode == 0:
        raise StepFailed("the service started with a wrong key")
    status = main_status(machine)
    print(f"   exit status {status}")
    if status != "1":
        raise StepFailed(f"exit status {status}, not 1")
    refusal = [line for line in machine.journal("-u", "zonepoint.service").splitlines() if "Invalid API key" in line]
    if not refusal:
        raise StepFailed("no 'Invalid API key' in the journal")
    print("   " + refusal[-1])


def no_secret_file(machine: Machine, world: MockWorld) -> None:
    note("no /etc/zonepoint/env.json")
    machine.run("rm", "/etc/zonepoint/env.json")
    if machine.run("systemctl", "start", "zonepoint.service", check=False).returncode == 0:
        raise StepFailed("the service started without its secret file")
    shown = machine.run("systemctl", "status", "zonepoint.service", "--no-pager", check=False).stdout
    print("   " + "\n   ".join(line for line in shown.splitlines() if re.search("Main PID|Process:", line)))
    status = main_status(machine)
    print(f"   exit status {status}")
    if status != "243":
        raise StepFailed(f"exit status {status}, not 243 (CREDENTIALS)")
    said = [line for line in machine.journal("-u", "zonepoint.service").splitlines()
            if "Failed to set up credentials" in line]
    if not said:
        raise StepFailed("no 'Failed to set up credentials' in the journal")
    print("   " + "\n   ".join(dict.fromkeys(said)))
    if not any(quote.search(said[-1]) for quote in troubleshooting_quotes()):
        raise StepFailed(f"docs/troubleshooting.md's table does not quote {said[-1]!r}")


def troubleshooting_quotes() -> list:
    """The texts the first column of docs/troubleshooting.md's tables quotes, as patterns: each
    `...` in a quote stands for any text."""
    with open(os.path.join(ROOT, "docs/troubleshooting.md"), encoding="utf-8") as f:
        cells = [row.split(" | ")[0] for row in f.read().splitlines() if row.startswith("| `")]
    return [re.compile(".*".join(map(re.escape, quote.split("..."))))
            for cell in cells for quote in re.findall(r"`([^`]+)`", cell)]


def timer(machine: Machine) -> None:
    note("the timer")
    timers = machine.run("systemctl", "list-timers", "--all", "--no-pager").stdout
    print("   " + "\n   ".join(timers.splitlines()))
    if "zonepoint.timer" not in timers:
        raise StepFailed("the timer is not listed")


def security(machine: Machine) -> None:
    note("systemd-analyze security")
    security = machine.run("systemd-analyze", "security", "--no-pager", "zonepoint.service").stdout
    print("   " + "\n   ".join(security.splitlines()[-3:]))
    score = re.search(r"Overall exposure level for zonepoint\.service: ([0-9.]+)", security)
    print(f"   exposure {score.group(1) if score else 'unknown'} (at most {MAX_EXPOSURE})")
    if not score or float(score.group(1)) > MAX_EXPOSURE:
        raise StepFailed(f"exposure {score.group(1) if score else 'unknown'} is above {MAX_EXPOSURE}")


def no_secret_in_journal(machine: Machine, world: MockWorld) -> None:
    note("no secret anywhere in the journal")
    journal = machine.journal()
    if any(key in journal for key in world.keys):
        raise StepFailed("a secret reached the journal")
    print(f"   no secret in the journal ({len(journal.splitlines())} lines)")


NOTICE = "/run/zonepoint-notice"  # what the check's own failure command writes


def readme_units() -> dict:
    """The failure notice's files as the README gives them: each block that begins with a comment
    naming a file under /etc/systemd/system, by that name."""
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = re.findall(r"^```ini\n# (/etc/systemd/system/\S+)\n(.*?)^```$", f.read(), re.M | re.S)
    units = dict(blocks)
    if len(units) != 2 or not any(path.endswith(".d/notify.conf") for path in units):
        raise StepFailed(f"the README gives not the drop-in and one unit, but {', '.join(units) or 'nothing'}")
    return units


def failure_notice(machine: Machine, world: MockWorld) -> None:
    note("a failure notice, as the README sets it up: started by a failed run, not by a good one")
    units = readme_units()
    for path, text in units.items():
        # The user's own command: here one that writes down which unit failed and how.
        text = re.sub(r"^ExecStart=.*$", f"ExecStart=/bin/sh -c 'echo \"%i $$(systemctl show -P Result "
                                         f"%i.service)\" >{NOTICE}'", text, flags=re.M)
        print(f"   {path}:\n     " + "\n     ".join(text.strip().splitlines()))
        machine.shell(f"mkdir -p {os.path.dirname(path)} && cat >{path}", input=text)
    machine.run("systemctl", "daemon-reload")
    notice = [path for path in units if not path.endswith(".conf")][0].rsplit("/", 1)[1].replace("@", "@zonepoint")
    with open(os.path.join(world.state, "env.json")) as f:
        good = f.read()
    for case, env, fails in (("a good run", good, False),
                             ("a wrong key", re.sub(r'("secretapikey": *")[^"]*"', r'\1wrong"', good), True)):
        machine.run("rm", "-f", NOTICE)
        machine.shell("umask 077 && cat >/etc/zonepoint/env.json", input=env)
        started = machine.run("systemctl", "start", "zonepoint.service", check=False).returncode
        if (started != 0) != fails:
            raise StepFailed(f"{case}: systemctl start answered {started}")
        if not fails:
            # The notice would have been queued with the failure, before systemctl returned.
            jobs = machine.run("systemctl", "list-jobs", "--no-legend", "--no-pager").stdout
            if machine.run("test", "-e", NOTICE, check=False).returncode == 0 or notice in jobs:
                raise StepFailed(f"{case}: the failure notice was started")
            print(f"   {case}: no notice")
            continue
        deadline = time.monotonic() + 60
        while machine.run("test", "-s", NOTICE, check=False).returncode != 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        if machine.run("test", "-s", NOTICE, check=False).returncode != 0:
            raise StepFailed(f"{case}: the failure notice did not run within 60 s")
        said = machine.run("cat", NOTICE).stdout.strip()
        state = machine.run("systemctl", "show", "-P", "Result", "-P", "ExecMainStatus", "-P", "InvocationID",
                            notice).stdout.split()
        print(f"   {case}: {NOTICE} says '{said}'; {notice}: Result={state[0] if state else '?'}"
              f" ExecMainStatus={state[1] if len(state) > 1 else '?'}")
        print("   " + "\n   ".join(machine.journal("-u", notice).splitlines()[-3:]))
        if said != "zonepoint exit-code":
            raise StepFailed(f"{case}: the notice says '{said}', not 'zonepoint exit-code'")
        if state[:2] != ["success", "0"] or len(state) < 3:
            raise StepFailed(f"{case}: {notice} did not run to its end: {' '.join(state)}")


def hook_failure_notice(machine: Machine, world: MockWorld) -> None:
    note("the failure notice of a hook's run, once the README's lines link its drop-in")
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = [b for b in re.findall(r"^```sh\n(.*?)^```$", f.read(), re.M | re.S)
                  if b.startswith("for unit in zonepoint-address@ ")]
    if len(blocks) != 1:
        raise StepFailed(f"the README has {len(blocks)} blocks linking the notice's drop-in for the hook units, not 1")
    block = blocks[0]
    print("   " + "\n   ".join(block.strip().splitlines()))
    machine.run("bash", "-ec", block.replace("sudo ", ""))  # as root, as a minimal system has no sudo
    machine.run("systemctl", "daemon-reload")
    with open(os.path.join(world.state, "env.json")) as f:
        wrong = re.sub(r'("secretapikey": *")[^"]*"', r'\1wrong"', f.read())
    machine.run("rm", "-f", NOTICE)
    machine.shell("umask 077 && cat >/etc/zonepoint/env.json", input=wrong)
    unit = f"zonepoint-address@{ADDRESS}"
    if machine.run("systemctl", "start", unit + ".service", check=False).returncode == 0:
        raise StepFailed(f"{unit}.service started with a wrong key")
    deadline = time.monotonic() + 60
    while machine.run("test", "-s", NOTICE, check=False).returncode != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    said = machine.run("cat", NOTICE, check=False).stdout.strip()
    print(f"   {NOTICE} says '{said}'")
    if said != f"{unit} exit-code":
        raise StepFailed(f"the notice says '{said}', not '{unit} exit-code'")


APT = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"]


def removed(machine: Machine) -> None:
    note("apt remove: the timer stopped and disabled")
    said = machine.run(*APT, "remove", "zonepoint").stdout
    print("   " + "\n   ".join(line for line in said.splitlines() if re.match(r"(Removing|Removed) ", line)))
    timers = machine.run("systemctl", "list-timers", "--all", "--no-pager").stdout
    if "zonepoint" in timers:
        raise StepFailed(f"the timer is still listed after removal:\n{timers}")
    print("   list-timers: " + timers.strip().splitlines()[-1] + ", none of them zonepoint's")
    # -L: once the package is gone the link dangles, and test -e follows it to nothing.
    link = "/etc/systemd/system/timers.target.wants/zonepoint.timer"
    if machine.run("test", "-L", link, check=False).returncode == 0:
        raise StepFailed("the timer's enable link is left after removal")
    print("   is-enabled: " + machine.run("systemctl", "is-enabled", "zonepoint.timer", check=False).stdout.strip())
    if machine.run("test", "-d", "/etc/zonepoint", check=False).returncode != 0:
        raise StepFailed("removal (not purge) took /etc/zonepoint")


def purged(machine: Machine) -> None:
    note("apt purge: /etc/zonepoint gone")
    said = machine.run(*APT, "purge", "zonepoint").stdout
    print("   " + "\n   ".join(line for line in said.splitlines() if line.startswith("Purging ")))
    if machine.run("test", "-e", "/etc/zonepoint", check=False).returncode == 0:
        raise StepFailed("/etc/zonepoint is left after purge")
    print("   " + machine.run("dpkg-query", "-W", "-f=${Status}\\n", "zonepoint", check=False).stdout.strip())


def work():
    return scratch("systemd")


def world(work: str) -> MockWorld:
    return MockWorld(os.path.join(work, "state"))


def machine(work: str, root: str) -> Machine:
    return Machine(root, os.path.join(work, "boot.log"))


def declare(each) -> None:
    """The checks of each release, in the order a user meets them; each names what it needs."""
    each.fixture(work)
    each.check(package)
    each.fixture(root)
    each.fixture(world, name="mock world")
    each.check(trust_world, name="the mock world's CA trusted")
    each.fixture(machine, name="booted", after=[trust_world])
    each.check(set_up, name="set up as the header says")
    for check, name in ((service_run, "a run of the service"), (hook_units, "the units a hook starts"),
                        (wrong_key, "a wrong key"),
                        (no_secret_file, "no secret file"), (failure_notice, "a failure notice"),
                        (timer, "the timer")):
        each.check(check, name=name, after=[set_up])
    each.check(hook_failure_notice, name="a hook's failure notice", after=[failure_notice, hook_units])
    each.check(security, name="systemd-analyze security")
    each.check(no_secret_in_journal, name="no secret in the journal")
    each.check(removed, name="apt remove", after=[set_up])
    each.check(purged, name="apt purge", after=[removed])


def main() -> int:
    args = command_line("systemd.py", "releases", RELEASES, "mmdebstrap, systemd-nspawn")
    ensure("mmdebstrap", "systemd-container", "systemd", "python3-h2", "openssl", "util-linux", "procps")
    checks = Runner("systemd checks", args.stop_first)
    declare(checks.matrix(product(release=args.releases, arch=["amd64"]), "{release}"))
    status = checks.run()
    if status == 0:
        print(f"systemd checks passed: {' '.join(args.releases)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
