"""Helpers shared by the reliability tests (imported by name: conftest.py
puts this folder on sys.path)."""

import itertools

# Addresses of their own, so that these tests never address a virtual
# sensor that another test's record used last.
_addresses = (f"10.77.{n // 200}.{n % 200 + 20}" for n in itertools.count())
_names = (f"rel{n}" for n in itertools.count(1))


def fresh_address():
    return next(_addresses)


def fresh_name():
    return next(_names)


def acquire_one_image(obj, params, profiles=50, connect=True):
    """(connect,) prepare, start, wait, fetch, stop: the fetched image."""
    if connect:
        obj.connect()
    obj.prepare_acquisition(params, profiles)
    obj.start_acquisition()
    try:
        obj.wait_for_acquisition(1, 60000, 5)
        return obj.fetch_image().copy()
    finally:
        obj.stop_acquisition()
