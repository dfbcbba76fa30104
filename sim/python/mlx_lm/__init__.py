"""Stand-in for the mlx-lm package on machines without Apple Silicon.

Enough for the agent's python3 snippets: the version probe, and the benchmark
program (load a model from the HuggingFace cache, apply its chat template,
stream a short answer and take mlx-lm's counts from the last response).
Deterministic, and cheap to import: only the standard library (and the
huggingface_hub stand-in beside it), and only the modules the calls need.

A repository id is resolved as mlx-lm resolves it, through huggingface_hub:
the snapshot refs/main names; offline (HF_HUB_OFFLINE=1) nothing else, as the
real package raises. Online the real package would download the model; this
one never does and takes the newest snapshot there is.

The tokenizer makes a token of every word and of every punctuation mark, so a
token count is not a word count. Its chat template is the "chat_template" of
the snapshot's tokenizer_config.json (none without one); applying it always
renders ChatML.

Files read from the sim folder (TOLVI_SIM_DIR, else ~/.tolvi-sim):
  mlx_lm.version     replaces __version__ (trimmed)
  mlx_lm.load.fail   load() raises: for the model ids or paths listed in it,
                     one a line, or for every model when it is empty
When TOLVI_SIM_DIR is set, load, apply_chat_template, stream_generate and
generate each add a line to calls.log.
"""

import os as _os
import re as _re

_SIM_DIR = _os.environ.get("TOLVI_SIM_DIR") or _os.path.join(
    _os.environ.get("HOME", ""), ".tolvi-sim")


def _read(name):
    try:
        with open(_os.path.join(_SIM_DIR, name), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


__version__ = (_read("mlx_lm.version") or "").strip() or "0.32.0+sim"

# Seconds per generated token and per prompt token: a real model takes time,
# and the benchmark reports rates.
_SECONDS_PER_TOKEN = 0.002
_SECONDS_PER_PROMPT_TOKEN = 0.0002
_TOKEN = _re.compile(r"\w+|[^\w\s]")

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


def _resolve(path_or_hf_repo):
    """The model folder: a local folder as given, else the snapshot huggingface_hub
    finds in the cache (offline, nothing else), else the newest snapshot of the
    repository. Nothing is ever downloaded."""
    if _os.path.isdir(path_or_hf_repo):
        return path_or_hf_repo
    import huggingface_hub
    cached = huggingface_hub._cached_snapshot(path_or_hf_repo)
    if cached is not None:
        return cached
    if huggingface_hub.constants.HF_HUB_OFFLINE:
        return huggingface_hub.snapshot_download(path_or_hf_repo)  # raises, as the real one does
    repo_dir = huggingface_hub._storage_folder(path_or_hf_repo)
    snapshots = _os.path.join(repo_dir, "snapshots")
    try:
        names = [n for n in _os.listdir(snapshots)
                 if _os.path.isdir(_os.path.join(snapshots, n))]
    except OSError:
        names = []
    if not names:
        raise FileNotFoundError(
            "Model %r not found in %s and downloads are not available"
            % (path_or_hf_repo, _os.path.dirname(repo_dir)))
    newest = max(names, key=lambda n: _os.stat(_os.path.join(snapshots, n)).st_mtime)
    return _os.path.join(snapshots, newest)


class Model:
    def __init__(self, path, model_type):
        self.path = path
        self.model_type = model_type

    def __repr__(self):
        return "Model(%r)" % self.path


class TokenizerWrapper:
    """A token per word and per punctuation mark."""

    eos_token = "<|im_end|>"

    def __init__(self, chat_template=None):
        self.chat_template = chat_template
        self._ids = {}
        self._pieces = []
        self.eos_token_id = self._id(self.eos_token)
        self.eos_token_ids = {self.eos_token_id}

    def _id(self, piece):
        if piece not in self._ids:
            self._ids[piece] = len(self._pieces)
            self._pieces.append(piece)
        return self._ids[piece]

    def encode(self, text):
        return [self._id(piece) for piece in _TOKEN.findall(text)]

    def decode(self, ids):
        out = ""
        for i in ids:
            piece = self._pieces[i]
            out += (" " + piece) if out and _TOKEN.fullmatch(piece) and piece[0].isalnum() else piece
        return out

    def apply_chat_template(self, messages, add_generation_prompt=False, tokenize=True, **_):
        """As transformers does: token ids unless tokenize=False; an error without a template."""
        _log("mlx_lm.apply_chat_template", *("%s: %s" % (m["role"], m["content"]) for m in messages))
        if not self.chat_template:
            raise ValueError("Cannot use chat template functions because tokenizer.chat_template is not set "
                             "and no template argument was passed!")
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
    import json

    def read_json(name):
        try:
            with open(_os.path.join(path, name), "rb") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    model_type = read_json("config.json").get("model_type")
    template = read_json("tokenizer_config.json").get("chat_template")
    return Model(path, model_type), TokenizerWrapper(template if isinstance(template, str) else None)


class GenerationResponse:
    """One step of stream_generate, with mlx-lm's fields."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "GenerationResponse(%r)" % self.__dict__


def stream_generate(model, tokenizer, prompt, max_tokens=256, **_):
    """Streams the same short answer every time, then the end-of-sequence token, in
    mlx-lm's way: one response per token, the counts running on; the last one counts
    every token generated (the end-of-sequence token too) and says why it stopped
    ("stop", or "length" at max_tokens)."""
    import time
    ids = tokenizer.encode(prompt) if isinstance(prompt, str) else list(prompt)
    _log("mlx_lm.stream_generate", "prompt_tokens=%d" % len(ids), "max_tokens=%d" % max_tokens)
    answer = tokenizer.encode(_ANSWER) + [tokenizer.eos_token_id]
    tic = time.perf_counter()
    time.sleep(_SECONDS_PER_PROMPT_TOKEN * max(1, len(ids)))
    prompt_tps = None
    text = ""
    pending = ""  # what the last token added, sent with the next response
    n, token = -1, None
    for n, token in enumerate(answer):
        time.sleep(_SECONDS_PER_TOKEN)
        if n == 0:
            prompt_tps = len(ids) / (time.perf_counter() - tic)
            tic = time.perf_counter()
        if token in tokenizer.eos_token_ids:
            break
        piece = tokenizer.decode([token])
        pending = (" " + piece) if text and piece[0].isalnum() else piece
        text += pending
        if (n + 1) == max_tokens:
            break
        yield GenerationResponse(text=pending, token=token, logprobs=None, from_draft=False,
                                 prompt_tokens=len(ids), prompt_tps=prompt_tps, generation_tokens=n + 1,
                                 generation_tps=(n + 1) / (time.perf_counter() - tic), peak_memory=0.0,
                                 finish_reason=None)
        pending = ""
    if n < 0:
        return
    stopped = token in tokenizer.eos_token_ids
    yield GenerationResponse(text=pending, token=token, logprobs=None, from_draft=False,
                             prompt_tokens=len(ids), prompt_tps=prompt_tps, generation_tokens=n + 1,
                             generation_tps=(n + 1) / (time.perf_counter() - tic), peak_memory=0.0,
                             finish_reason="stop" if stopped else "length")


def generate(model, tokenizer, prompt, max_tokens=256, verbose=False, **_):
    """The text stream_generate gives, as one string."""
    _log("mlx_lm.generate", "max_tokens=%d" % max_tokens)
    text = ""
    last = None
    for last in stream_generate(model, tokenizer, prompt, max_tokens=max_tokens):
        text += last.text
    if verbose and last is not None:
        print("=" * 10)
        print(text)
        print("=" * 10)
        print("Prompt: %d tokens, %.3f tokens-per-sec" % (last.prompt_tokens, last.prompt_tps))
        print("Generation: %d tokens, %.3f tokens-per-sec" % (last.generation_tokens, last.generation_tps))
    return text


__all__ = ["__version__", "load", "stream_generate", "generate"]
