"""Shared by the stand-ins' suites: makes the modules of testing/ importable."""

import os
import sys

TESTING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTING_DIR not in sys.path:
    sys.path.insert(0, TESTING_DIR)
