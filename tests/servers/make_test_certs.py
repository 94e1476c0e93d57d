#!/usr/bin/env python3
"""Makes the certificates the TLS tests trust and refuse, at run time, into
one directory (no private key is ever committed):

  ca.pem             "Quillo Test CA", the root the tests trust through ca-file
  other-ca.pem       "Quillo Other CA", a root no test trusts
  server.pem/.key    localhost, 127.0.0.1 and ::1, from the test CA (chain: leaf then nothing)
  wrong-name.pem/.key  other.test only, from the test CA
  expired.pem/.key   localhost, 127.0.0.1, from the test CA, ended a year ago
  future.pem/.key    localhost, 127.0.0.1, from the test CA, valid only from next year
  self-signed.pem/.key  localhost, 127.0.0.1, its own issuer
  other-ca-leaf.pem/.key  localhost, 127.0.0.1, from the other CA
  client-only.pem/.key  localhost, 127.0.0.1, from the test CA, for client authentication alone

Usage: make_test_certs.py DIRECTORY
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quillo tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write(directory, stem, cert, private):
    with open(os.path.join(directory, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if private is not None:
        path = os.path.join(directory, stem + ".key")
        with open(path, "wb") as f:
            f.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
        # The servers' own users (www-data) read it.
        os.chmod(path, 0o644)


def root(common):
    private = key()
    subject = name(common)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(private.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 3650 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(private.public_key()), critical=False)
            .sign(private, hashes.SHA256()))
    return cert, private


LOCAL = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
         x509.IPAddress(ipaddress.ip_address("::1"))]


def leaf(common, names, issuer_cert, issuer_key, before, after, usage=ExtendedKeyUsageOID.SERVER_AUTH):
    private = key()
    builder = (x509.CertificateBuilder().subject_name(name(common)).public_key(private.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(before).not_valid_after(after)
               .add_extension(x509.SubjectAlternativeName(names), critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
    if issuer_cert is None:
        builder = builder.issuer_name(name(common))
        signer = private
    else:
        builder = builder.issuer_name(issuer_cert.subject).add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_cert.public_key()), critical=False)
        signer = issuer_key
    return builder.sign(signer, hashes.SHA256()), private


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    ca, ca_key = root("Quillo Test CA")
    other, other_key = root("Quillo Other CA")
    write(directory, "ca", ca, None)
    write(directory, "other-ca", other, None)
    made = {
        "server": leaf("localhost", LOCAL, ca, ca_key, NOW - DAY, NOW + 365 * DAY),
        "wrong-name": leaf("other.test", [x509.DNSName("other.test")], ca, ca_key, NOW - DAY, NOW + 365 * DAY),
        "expired": leaf("localhost", LOCAL, ca, ca_key, NOW - 730 * DAY, NOW - 365 * DAY),
        "future": leaf("localhost", LOCAL, ca, ca_key, NOW + 365 * DAY, NOW + 730 * DAY),
        "self-signed": leaf("localhost", LOCAL, None, None, NOW - DAY, NOW + 365 * DAY),
        "other-ca-leaf": leaf("localhost", LOCAL, other, other_key, NOW - DAY, NOW + 365 * DAY),
        "client-only": leaf("localhost", LOCAL, ca, ca_key, NOW - DAY, NOW + 365 * DAY,
                            ExtendedKeyUsageOID.CLIENT_AUTH),
    }
    for stem, (cert, private) in made.items():
        write(directory, stem, cert, private)


if __name__ == "__main__":
    main()
