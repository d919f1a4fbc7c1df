#!/usr/bin/env python3
"""boto3 on the other side of the S3 adaptor's tests, against the radosgw of scripts/test
(testing/peers/rgw_start.sh). boto3 is Debian's python3-boto3.

  s3_peer.py create-bucket BUCKET
  s3_peer.py put BUCKET KEY FILE       upload FILE's bytes as KEY
  s3_peer.py get BUCKET KEY FILE       download KEY into FILE
  s3_peer.py exists BUCKET KEY         prints "true" or "false"
  s3_peer.py list BUCKET PREFIX        prints one key a line

Each reads QM_S3_ENDPOINT, QM_S3_ACCESS_KEY and QM_S3_SECRET from the environment.
"""
import os
import sys

import boto3
import botocore.config
import botocore.exceptions

REGION = "us-east-1"


def client(endpoint, access_key, secret):
    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name=REGION,
        aws_access_key_id=access_key,
        aws_secret_access_key=secret,
        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


def main():
    command, args = sys.argv[1], sys.argv[2:]
    s3 = client(os.environ["QM_S3_ENDPOINT"], os.environ["QM_S3_ACCESS_KEY"], os.environ["QM_S3_SECRET"])
    if command == "create-bucket":
        s3.create_bucket(Bucket=args[0])
    elif command == "put":
        with open(args[2], "rb") as f:
            s3.put_object(Bucket=args[0], Key=args[1], Body=f.read())
    elif command == "get":
        body = s3.get_object(Bucket=args[0], Key=args[1])["Body"].read()
        with open(args[2], "wb") as f:
            f.write(body)
    elif command == "exists":
        try:
            s3.head_object(Bucket=args[0], Key=args[1])
            print("true")
        except botocore.exceptions.ClientError as error:
            if error.response["Error"]["Code"] not in ("404", "NoSuchKey"):
                raise
            print("false")
    elif command == "list":
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0], Prefix=args[1]):
            for item in page.get("Contents", []):
                print(item["Key"])
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
