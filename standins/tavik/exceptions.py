"""Exceptions shared by the tavik package."""


class TavikError(Exception):
    """Base of the errors raised by the tavik package itself."""


class TavikParamError(TavikError, ValueError):
    """A parameter given by the user is malformed or out of range."""
