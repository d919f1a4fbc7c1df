#!/usr/bin/env python3
"""moto_server with its signature check reading the request target exactly as it arrived.

moto re-derives the canonical request from werkzeug's re-quoted URL, which decodes "%2F" in a query
and re-quotes characters such as "&" or "+" in a path differently from what the client signed; then
correct signatures (boto3's included) fail. Here the check sees the raw request target, as AWS does.
Everything else is moto unchanged. Arguments are moto_server's (-H HOST -p PORT).
"""
from urllib.parse import urlparse

from moto.core import authorization, responses
from moto import server

_setup_class = responses.BaseResponse.setup_class
_authenticate = authorization.ActionAuthenticatorMixin._authenticate_and_authorize_action


def setup_class(self, request, full_url, headers, *args, **kwargs):
    environ = getattr(request, "environ", None)
    self._qm_raw_target = environ.get("RAW_URI") if environ else None
    return _setup_class(self, request, full_url, headers, *args, **kwargs)


def authenticate(self, *args, **kwargs):
    raw = getattr(self, "_qm_raw_target", None)
    if not raw:
        return _authenticate(self, *args, **kwargs)
    parsed = urlparse(self.uri)
    requoted = self.uri
    self.uri = f"{parsed.scheme}://{parsed.netloc}{raw}"
    try:
        return _authenticate(self, *args, **kwargs)
    finally:
        self.uri = requoted


responses.BaseResponse.setup_class = setup_class
authorization.ActionAuthenticatorMixin._authenticate_and_authorize_action = authenticate

if __name__ == "__main__":
    server.main()
