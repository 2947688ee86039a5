"""Escaping for text placed into the application's pages."""

import html as _html


def text(value):
    """Text content between tags."""
    return _html.escape(str(value), quote=False)


def attr(value):
    """A value inside a quoted attribute."""
    return _html.escape(str(value), quote=True)
