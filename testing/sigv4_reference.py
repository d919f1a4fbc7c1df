#!/usr/bin/env python3
"""Prints the Authorization header that botocore's S3 signer makes for one request.

Input (a JSON file named by the only argument): method, url, headers (list of [name, value]),
body_hex, access_key, secret, region, service, timestamp ("YYYYmmddTHHMMSSZ", UTC).
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    moment = datetime.datetime.strptime(spec["timestamp"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda *args, **kwargs: moment
    request = AWSRequest(method=spec["method"], url=spec["url"], data=bytes.fromhex(spec["body_hex"]))
    for name, value in spec["headers"]:
        request.headers[name] = value
    credentials = Credentials(spec["access_key"], spec["secret"])
    botocore.auth.S3SigV4Auth(credentials, spec["service"], spec["region"]).add_auth(request)
    print(request.headers["Authorization"])


if __name__ == "__main__":
    main()
