"""python -m corvenic: the same as the corvenic command."""
import sys

from .cli import main

sys.exit(main())
