"""xdg-open: the desktop's opener of links, as a desktop session has it in
its PATH (Qt's QDesktopServices hands a link to it). It opens nothing: it
journals the link it was given in opener.journal ('open {"pid", "argv"}')
and exits 0, as xdg-open does once the link is handed to its program."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from desktop import journal  # noqa: E402  (needs the path above)

journal.append('opener', 'open', {'pid': os.getpid(), 'argv': sys.argv[1:]})
