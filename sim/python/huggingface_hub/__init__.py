"""Stand-in for the huggingface_hub package: only snapshot_download.

It never reaches the network: a successful download creates a small model
(config.json and a sparse weights file) in the hub cache, laid out as the real
package does. Switch in the sim folder (TOLVI_SIM_DIR, else ~/.tolvi-sim):
  huggingface_hub.fail   snapshot_download raises (e.g. authentication needed)
When TOLVI_SIM_DIR is set, each call adds a line to calls.log.
"""

import os as _os

_SIM_DIR = _os.environ.get("TOLVI_SIM_DIR") or _os.path.join(_os.environ.get("HOME", ""), ".tolvi-sim")

__version__ = "0.0.0+sim"


def _log(*fields):
    sim = _os.environ.get("TOLVI_SIM_DIR")
    if not sim:
        return
    line = "\t".join(str(f).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n") for f in fields)
    _os.makedirs(sim, exist_ok=True)
    with open(_os.path.join(sim, "calls.log"), "a", encoding="utf-8", errors="surrogateescape") as out:
        out.write(line + "\n")


def _hub_cache():
    if _os.environ.get("HF_HUB_CACHE"):
        return _os.environ["HF_HUB_CACHE"]
    if _os.environ.get("HF_HOME"):
        return _os.path.join(_os.environ["HF_HOME"], "hub")
    return _os.path.join(_os.path.expanduser("~"), ".cache", "huggingface", "hub")


def snapshot_download(repo_id, **_kwargs):
    _log("huggingface_hub.snapshot_download", repo_id)
    fail = _os.path.join(_SIM_DIR, "huggingface_hub.fail")
    if _os.path.exists(fail):
        with open(fail, encoding="utf-8", errors="replace") as f:
            raise OSError(f.read().strip() or "401 Client Error: Unauthorized for url")
    snapshot = _os.path.join(_hub_cache(), "models--" + repo_id.replace("/", "--"), "snapshots", "0" * 40)
    _os.makedirs(snapshot, exist_ok=True)
    with open(_os.path.join(snapshot, "config.json"), "w") as f:
        f.write('{"model_type":"qwen2","hidden_size":896,"num_hidden_layers":24}\n')
    with open(_os.path.join(snapshot, "model.safetensors"), "wb") as f:
        f.truncate(300 * 1024 * 1024)
    return snapshot
