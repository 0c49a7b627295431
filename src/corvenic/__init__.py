"""corvenic: short messages issued with an RSA private key, read with the public key.

The work is done by the extension module ``corvenic.security``; importing
this package does not load it (nor PyCryptodome), so ``corvenic --help``
stays fast.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]
