"""Asks huggingface_hub, as the inference servers do, for a repository in a hub cache without the
Hub: the real package when it is installed, else the stand-in in sim/python.

    python3 hub_resolution.py HUB_CACHE REPO_ID EXPECTED

EXPECTED is the snapshot folder both ways of asking must find (HF_HUB_OFFLINE=1, and
local_files_only=True), or "missing" when both must fail with LocalEntryNotFoundError. Prints
which package answered; exit 0 when it answered as expected, 1 otherwise.
"""

import os
import sys

hub, repo_id, expected = sys.argv[1:4]
# huggingface_hub reads these once, when it is imported.
for name in ("HF_HOME", "XDG_CACHE_HOME", "TRANSFORMERS_OFFLINE"):
    os.environ.pop(name, None)
os.environ["HF_HUB_CACHE"] = hub
os.environ["HF_HUB_OFFLINE"] = "1"
try:
    import huggingface_hub
    which = "huggingface_hub " + huggingface_hub.__version__
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "python"))
    import huggingface_hub
    which = "stand-in " + huggingface_hub.__version__
print(which)

failed = False
for how, kwargs in (("HF_HUB_OFFLINE=1", {}), ("local_files_only=True", {"local_files_only": True})):
    try:
        found = huggingface_hub.snapshot_download(repo_id, **kwargs)
    except Exception as error:  # the real package's error classes differ between releases
        found = "missing" if type(error).__name__ == "LocalEntryNotFoundError" else repr(error)
    if found != expected and os.path.realpath(found) != os.path.realpath(expected):
        print("%s: expected %s, found %s" % (how, expected, found))
        failed = True
sys.exit(1 if failed else 0)
