"""Orvalin agent SDK: the package around the native core ``_orvalin_sdk``."""
