"""``python -m corvane_tools``: the ``corvane`` command."""
import sys

from .cli import main

sys.exit(main())
