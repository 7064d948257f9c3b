"""The lab's certificate authority, made afresh by each test process."""

import datetime
import functools
import ipaddress
import ssl
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat


def _issue(common_name, extension, issuer=None):
    """A new (key, certificate), signed by the pair `issuer` or by itself."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = x509.CertificateBuilder(
        issuer_name=issuer[1].subject if issuer else subject,
        subject_name=subject,
        public_key=key.public_key(),
        serial_number=x509.random_serial_number(),
        not_valid_before=(now - datetime.timedelta(days=1)).replace(tzinfo=None),
        not_valid_after=(now + datetime.timedelta(days=30)).replace(tzinfo=None),
    ).add_extension(extension, critical=issuer is None)
    return key, builder.sign(issuer[0] if issuer else key, hashes.SHA256())


@functools.cache
def _authority(trusted):
    name = "Lab authority" if trusted else "Unknown authority"
    return _issue(name, x509.BasicConstraints(ca=True, path_length=None))


def bundle():
    """The one certificate that the router trusts, as PEM text."""
    return _authority(True)[1].public_bytes(Encoding.PEM).decode()


@functools.cache
def client_context():
    return ssl.create_default_context(cadata=bundle())


@functools.cache
def server_pair(name, trusted=True):
    """(certificate, private key) as PEM texts, for a server with this host name or address."""
    try:
        alternative = x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        alternative = x509.DNSName(name)
    key, certificate = _issue("Lab host", x509.SubjectAlternativeName([alternative]),
                              _authority(trusted))
    return (certificate.public_bytes(Encoding.PEM).decode(),
            key.private_bytes(Encoding.PEM, PrivateFormat.PKCS8, NoEncryption()).decode())


@functools.cache
def server_context(name, trusted):
    """The TLS side of a server with this host name or address."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.NamedTemporaryFile("w") as chain:
        chain.write("".join(reversed(server_pair(name, trusted))))
        chain.flush()
        context.load_cert_chain(chain.name)
    return context
