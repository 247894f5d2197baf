"""Exception kinds raised by the native core that have no built-in twin."""

import sqlite3

import yaml


class YamlError(yaml.YAMLError):
    """A YAML document that cannot be read (caught as yaml.YAMLError too)."""


class StoreError(sqlite3.OperationalError):
    """A recordings-store operation that failed (caught as sqlite3.Error too)."""
