"""A container storage and a podman state of their own for podman and buildah, so that neither the
user's images nor a parallel run are touched."""

import os
import subprocess

from .host import Failed


def configuration(folder: str, driver: str) -> dict:
    """The two files, by name, that point podman and buildah at FOLDER, its storage kept with DRIVER."""
    return {
        "storage.conf": f'[storage]\ndriver = "{driver}"\ngraphroot = "{folder}/storage"\nrunroot = "{folder}/run"\n',
        # podman's own state (its database, locks and the mark of a reboot) beside it.
        "containers.conf": f'[engine]\nstatic_dir = "{folder}/libpod"\ntmp_dir = "{folder}/libpod-run"\n'
                           f'volume_path = "{folder}/volumes"\n',
    }


def private_container_storage(folder: str, env: dict = None) -> dict:
    """Writes the configuration under FOLDER and sets ENV (this process's own by default) to use it;
    returns ENV. The storage driver is the one podman uses on this machine."""
    env = os.environ if env is None else env
    driver = subprocess.run(["podman", "info", "--format", "{{.Store.GraphDriverName}}"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    if not driver:
        raise Failed("podman names no storage driver")
    os.makedirs(folder, exist_ok=True)
    for name, text in configuration(folder, driver).items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    env["CONTAINERS_STORAGE_CONF"] = os.path.join(folder, "storage.conf")
    env["CONTAINERS_CONF"] = os.path.join(folder, "containers.conf")
    return env
