"""Shared builders for tests (importable as ``helpers`` from every test folder)."""
