#!/usr/bin/env python3
"""Prints the Authorization header that botocore's S3 signer makes for one request.

Input (a JSON file named by the only argument): method, url, headers (list of [name, value]),
body_hex, access_key, secret, region, service, timestamp ("YYYYmmddTHHMMSSZ", UTC).

The signing time is given, not read from the clock: the request carries that instant in X-Amz-Date and
in the signing context, and botocore's public steps (payload hash, canonical request, string to sign,
signature, scope) sign it. Its add_auth would read the clock in a way each botocore version hides
differently (Debian 12 has 1.29).
"""
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    request = AWSRequest(method=spec["method"], url=spec["url"], data=bytes.fromhex(spec["body_hex"]))
    for name, value in spec["headers"]:
        request.headers[name] = value
    auth = botocore.auth.S3SigV4Auth(Credentials(spec["access_key"], spec["secret"]), spec["service"], spec["region"])
    # What add_auth does before signing a request without a session token or a Date header.
    request.context["timestamp"] = spec["timestamp"]
    request.headers["X-Amz-Date"] = spec["timestamp"]
    request.headers["X-Amz-Content-SHA256"] = auth.payload(request)
    signature = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    signed_headers = auth.signed_headers(auth.headers_to_sign(request))
    print(f"AWS4-HMAC-SHA256 Credential={auth.scope(request)}, SignedHeaders={signed_headers}, Signature={signature}")


if __name__ == "__main__":
    main()
