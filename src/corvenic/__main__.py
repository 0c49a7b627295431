"""python -m corvenic: the same as the corvenic command."""
import sys

from ._entry import main

sys.exit(main())
