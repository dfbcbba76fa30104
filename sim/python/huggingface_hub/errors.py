"""The errors of huggingface_hub that the stand-in raises."""


class LocalEntryNotFoundError(FileNotFoundError):
    """The cache does not hold what was asked for, and the Hub may not be asked."""
