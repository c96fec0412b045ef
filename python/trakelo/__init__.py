"""trakelo: human-mobility analytics over Arrow and NumPy columns.

Every function lives in the compiled extension ``trakelo._core`` and is
re-exported here.
"""

__version__ = "0.1.0"

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
