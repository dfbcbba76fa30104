"""Stand-in for the mlx-lm package on machines without Apple Silicon.

Enough for the agent's python3 snippets: the version probe, and the benchmark
program (load a model from the HuggingFace cache, generate a short answer,
count its words). Deterministic, and cheap to import: only the standard
library, and only the modules the calls need.

Files read from the sim folder (TOLVI_SIM_DIR, else ~/.tolvi-sim):
  mlx_lm.version     replaces __version__ (trimmed)
  mlx_lm.load.fail   load() raises: for the model ids or paths listed in it,
                     one a line, or for every model when it is empty
When TOLVI_SIM_DIR is set, load and generate each add a line to calls.log.
"""

import os as _os

_SIM_DIR = _os.environ.get("TOLVI_SIM_DIR") or _os.path.join(
    _os.environ.get("HOME", ""), ".tolvi-sim")


def _read(name):
    try:
        with open(_os.path.join(_SIM_DIR, name), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


__version__ = (_read("mlx_lm.version") or "").strip() or "0.32.0+sim"

# Seconds per generated word: a real model takes time, and the benchmark
# divides by the elapsed time.
_SECONDS_PER_TOKEN = 0.002

_ANSWER = (
    "Waves fold silver under a patient moon, "
    "salt wind carries the gulls' slow tune, "
    "deep currents hum of places far below, "
    "where quiet light and ancient waters go. "
    "The tide returns what the shore lets go, "
    "and every shell keeps a story we may never know."
)


def _log(*fields):
    sim = _os.environ.get("TOLVI_SIM_DIR")
    if not sim:
        return
    parts = []
    for f in fields:
        parts.append(str(f).replace("\\", "\\\\").replace("\t", "\\t")
                     .replace("\r", "\\r").replace("\n", "\\n"))
    _os.makedirs(sim, exist_ok=True)
    with open(_os.path.join(sim, "calls.log"), "ab") as out:
        out.write(("\t".join(parts) + "\n").encode("utf-8", "surrogateescape"))


def _hub_cache():
    cache = _os.environ.get("HF_HUB_CACHE")
    if cache:
        return cache
    home = _os.environ.get("HF_HOME")
    if home:
        return _os.path.join(home, "hub")
    return _os.path.join(_os.path.expanduser("~"), ".cache", "huggingface", "hub")


def _resolve(path_or_hf_repo):
    """The model folder: a local folder as given, else the newest snapshot
    of the repository in the hub cache. Nothing is ever downloaded."""
    if _os.path.isdir(path_or_hf_repo):
        return path_or_hf_repo
    repo_dir = _os.path.join(_hub_cache(), "models--" + path_or_hf_repo.replace("/", "--"))
    snapshots = _os.path.join(repo_dir, "snapshots")
    try:
        names = [n for n in _os.listdir(snapshots)
                 if _os.path.isdir(_os.path.join(snapshots, n))]
    except OSError:
        names = []
    if not names:
        raise FileNotFoundError(
            "Model %r not found in %s and downloads are not available"
            % (path_or_hf_repo, _hub_cache()))
    newest = max(names, key=lambda n: _os.stat(_os.path.join(snapshots, n)).st_mtime)
    return _os.path.join(snapshots, newest)


class Model:
    def __init__(self, path, model_type):
        self.path = path
        self.model_type = model_type

    def __repr__(self):
        return "Model(%r)" % self.path


class TokenizerWrapper:
    """Whitespace tokenizer: one token per word."""

    eos_token = "<|im_end|>"

    def __init__(self):
        self._ids = {}
        self._words = []

    def encode(self, text):
        out = []
        for word in text.split():
            if word not in self._ids:
                self._ids[word] = len(self._words)
                self._words.append(word)
            out.append(self._ids[word])
        return out

    def decode(self, ids):
        return " ".join(self._words[i] for i in ids)

    def apply_chat_template(self, messages, add_generation_prompt=True, tokenize=False, **_):
        text = "".join("<|im_start|>%s\n%s<|im_end|>\n" % (m["role"], m["content"])
                       for m in messages)
        if add_generation_prompt:
            text += "<|im_start|>assistant\n"
        return self.encode(text) if tokenize else text


def load(path_or_hf_repo, tokenizer_config=None, model_config=None, adapter_path=None,
         lazy=False, **_):
    """Returns (model, tokenizer) for a model present on disk."""
    _log("mlx_lm.load", path_or_hf_repo)
    rule = _read("mlx_lm.load.fail")
    if rule is not None:
        listed = [line.strip() for line in rule.splitlines() if line.strip()]
        if not listed or path_or_hf_repo in listed:
            raise RuntimeError("Failed to load model %r (simulated failure)" % path_or_hf_repo)
    path = _resolve(path_or_hf_repo)
    model_type = None
    try:
        import json
        with open(_os.path.join(path, "config.json"), "rb") as f:
            model_type = json.load(f).get("model_type")
    except (OSError, ValueError, AttributeError):
        pass
    return Model(path, model_type), TokenizerWrapper()


def generate(model, tokenizer, prompt, max_tokens=256, verbose=False, **_):
    """Returns the same short answer every time, cut to max_tokens words."""
    import time
    _log("mlx_lm.generate", "max_tokens=%d" % max_tokens)
    words = _ANSWER.split()[:max(0, max_tokens)]
    start = time.perf_counter()
    time.sleep(_SECONDS_PER_TOKEN * max(1, len(words)))
    text = " ".join(words)
    if verbose:
        elapsed = time.perf_counter() - start
        prompt_tokens = len(prompt.split()) if isinstance(prompt, str) else len(prompt)
        print("=" * 10)
        print(text)
        print("=" * 10)
        print("Prompt: %d tokens" % prompt_tokens)
        print("Generation: %d tokens, %.3f tokens-per-sec" % (len(words), len(words) / elapsed))
    return text


__all__ = ["__version__", "load", "generate"]
