"""Stand-in for the huggingface_hub package: the hub cache and snapshot_download.

It never reaches the network. The cache is where huggingface_hub puts it (constants.py:
HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
~/.cache/huggingface/hub), and a repository id is resolved as huggingface_hub resolves it
without the Hub: the whole content of refs/<revision> names the folder under snapshots/.

- Offline (HF_HUB_OFFLINE=1, or local_files_only=True): that folder when it exists, else
  LocalEntryNotFoundError with huggingface_hub's text.
- Online: a "download" of commit 000…0 (config.json, tokenizer files and a sparse weights file),
  with refs/main pointed at it, as the real package writes a downloaded revision. A snapshot the
  ref names that is not that commit (a copy from elsewhere) is fetched again, as the Hub's commit
  differs from it.

Switch in the sim folder (TOLVI_SIM_DIR, else ~/.tolvi-sim):
  huggingface_hub.fail   an online snapshot_download raises (e.g. authentication needed)
When TOLVI_SIM_DIR is set, each call adds a line to calls.log.
"""

import os as _os

from . import constants
from .errors import LocalEntryNotFoundError

_SIM_DIR = _os.environ.get("TOLVI_SIM_DIR") or _os.path.join(_os.environ.get("HOME", ""), ".tolvi-sim")

__version__ = "1.28.0+sim"

# The commit every simulated download is of.
_COMMIT = "0" * 40


def _log(*fields):
    sim = _os.environ.get("TOLVI_SIM_DIR")
    if not sim:
        return
    line = "\t".join(str(f).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n") for f in fields)
    _os.makedirs(sim, exist_ok=True)
    with open(_os.path.join(sim, "calls.log"), "a", encoding="utf-8", errors="surrogateescape") as out:
        out.write(line + "\n")


def _storage_folder(repo_id, cache_dir=None):
    return _os.path.join(cache_dir or constants.HF_HUB_CACHE, "models--" + repo_id.replace("/", "--"))


def _cached_snapshot(repo_id, revision="main", cache_dir=None):
    """The snapshot folder the cache holds for `revision`, or None: refs/<revision>, read whole,
    names it (a commit hash names itself)."""
    storage = _storage_folder(repo_id, cache_dir)
    commit = None
    if len(revision) == 40 and all(c in "0123456789abcdef" for c in revision):
        commit = revision
    else:
        ref = _os.path.join(storage, "refs", revision)
        if _os.path.exists(ref):
            with open(ref) as f:
                commit = f.read()
    if commit is None:
        return None
    snapshot = _os.path.join(storage, "snapshots", commit)
    return snapshot if _os.path.exists(snapshot) else None


def snapshot_download(repo_id, *, revision=None, cache_dir=None, local_files_only=False, **_kwargs):
    _log("huggingface_hub.snapshot_download", repo_id)
    revision = revision or "main"
    if local_files_only or constants.HF_HUB_OFFLINE:
        snapshot = _cached_snapshot(repo_id, revision, cache_dir)
        if snapshot is not None:
            return snapshot
        how = ("pass 'local_files_only=False' as input." if local_files_only
               else "set 'HF_HUB_OFFLINE=0' as environment variable.")
        raise LocalEntryNotFoundError(
            "Cannot find an appropriate cached snapshot folder for the specified revision on the local "
            "disk and outgoing traffic has been disabled. To enable repo look-ups and downloads online, " + how)

    fail = _os.path.join(_SIM_DIR, "huggingface_hub.fail")
    if _os.path.exists(fail):
        with open(fail, encoding="utf-8", errors="replace") as f:
            raise OSError(f.read().strip() or "401 Client Error: Unauthorized for url")
    storage = _storage_folder(repo_id, cache_dir)
    snapshot = _os.path.join(storage, "snapshots", _COMMIT)
    _os.makedirs(snapshot, exist_ok=True)
    with open(_os.path.join(snapshot, "config.json"), "w") as f:
        f.write('{"model_type":"qwen2","hidden_size":896,"num_hidden_layers":24}\n')
    with open(_os.path.join(snapshot, "tokenizer_config.json"), "w") as f:
        f.write('{"chat_template":"{% for m in messages %}<|im_start|>{{ m.role }}\\n{{ m.content }}<|im_end|>\\n'
                '{% endfor %}<|im_start|>assistant\\n"}\n')
    with open(_os.path.join(snapshot, "model.safetensors"), "wb") as f:
        f.truncate(300 * 1024 * 1024)
    _os.makedirs(_os.path.join(storage, "refs"), exist_ok=True)
    with open(_os.path.join(storage, "refs", revision), "w") as f:
        f.write(_COMMIT)
    return snapshot


__all__ = ["__version__", "constants", "LocalEntryNotFoundError", "snapshot_download"]
