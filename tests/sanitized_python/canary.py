"""Calls the canary library's faults (argument: its file). Both must be
reported in the sanitizer logs; the process goes on after each report."""
import ctypes
import sys

canary = ctypes.CDLL(sys.argv[1])
canary.canary_heap_overflow(16)
canary.canary_signed_overflow(2**31 - 1)
print("canary: both faults made")
