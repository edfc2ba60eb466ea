#!/usr/bin/python3
"""Signs an installer as a publisher would, with a throwaway certificate.

  sign_installer.py IN.exe OUT.exe --work DIR

Makes a self-signed code-signing certificate and key in DIR with openssl,
signs IN.exe into OUT.exe with osslsigncode, and checks the result: the
signature verifies against that certificate, and the image checksum in the
header matches the signed file. Exits non-zero, saying why, when any step
fails.
"""
import argparse
import os
import subprocess
import sys

import pefile


def make_certificate(work):
    """(certificate, key) PEM files in work, made once."""
    cert, key = os.path.join(work, "publisher-cert.pem"), os.path.join(work, "publisher-key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                        "-subj", "/CN=Tolmir 2 Test Publisher", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
    return cert, key


def sign(source, out, work):
    """Signs source into out; returns the certificate it was signed with."""
    cert, key = make_certificate(work)
    if os.path.exists(out):
        os.remove(out)  # osslsigncode will not write over a file
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Tolmir 2 patch",
                    "-h", "sha256", "-in", source, "-out", out],
                   check=True, capture_output=True)
    return cert


def verify(path, cert):
    """osslsigncode verify's (returncode, output) against cert as the root."""
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def checksum_matches(path):
    pe = pefile.PE(path, fast_load=True)
    return pe.OPTIONAL_HEADER.CheckSum != 0 and pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("source")
    p.add_argument("out")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cert = sign(args.source, args.out, args.work)
    rc, output = verify(args.out, cert)
    if rc != 0:
        sys.exit(f"{args.out}: the signature does not verify:\n{output}")
    if not checksum_matches(args.out):
        sys.exit(f"{args.out}: the image checksum does not match after signing")


if __name__ == "__main__":
    main()
