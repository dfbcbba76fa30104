"""Where the hub cache is and whether the Hub may be asked, read once at import, as
huggingface_hub.constants does."""

import os as _os


def _is_true(value):
    return value is not None and value.upper() in {"1", "ON", "YES", "TRUE"}


_default_home = _os.path.join(_os.path.expanduser("~"), ".cache")
HF_HOME = _os.path.expandvars(_os.path.expanduser(_os.getenv(
    "HF_HOME", _os.path.join(_os.getenv("XDG_CACHE_HOME", _default_home), "huggingface"))))
HF_HUB_CACHE = _os.path.expandvars(_os.path.expanduser(_os.getenv(
    "HF_HUB_CACHE", _os.path.join(HF_HOME, "hub"))))
HF_HUB_OFFLINE = _is_true(_os.environ.get("HF_HUB_OFFLINE") or _os.environ.get("TRANSFORMERS_OFFLINE"))
