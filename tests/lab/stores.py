"""The product's storage cipher and store names, written again so that tests can seed and read."""

import base64

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY = b"nimbo-openwrt default store key!"
IV = b"nimbo default iv"

ENCRYPTED_SETTINGS = {"session_json", "panel_url", "nodes_json", "sub_urls"}


def encrypt(text, key=KEY, iv=IV):
    """AES-CBC with PKCS#7 padding, in Base64."""
    padder = padding.PKCS7(128).padder()
    padded = padder.update(text.encode()) + padder.finalize()
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(cipher.update(padded) + cipher.finalize()).decode()


def decrypt(stored, key=KEY, iv=IV):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = cipher.update(base64.b64decode(stored)) + cipher.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode()


def decrypt_log(line):
    """One line of the run log: a mark, then a nonce and the text under AES-CTR, in Base64."""
    record = base64.b64decode(line.rpartition("~")[2])
    cipher = Cipher(algorithms.AES(KEY), modes.CTR(record[:16])).decryptor()
    return cipher.update(record[16:]).decode()


def run_log(router):
    """The run log of a lab or sandbox, decrypted, its files in no particular order."""
    return "\n".join(decrypt_log(line) for file in router.path("logs").glob("*")
                     for line in file.read_text().splitlines())


def store_name(directory, logical_name):
    """The opaque file name of a store in a directory that has no "dgid" file."""
    digest = 0x811C9DC5
    for byte in (directory.strip() + logical_name).encode():
        digest = (digest ^ byte) * 0x01000193 % 2**64
    return f"{digest >> 32:08x}.{digest & 0xFFFF:04x}"


def convert_settings(settings, convert):
    """The router's settings with `encrypt` or `decrypt` applied to the fields that need it."""

    def converted(value):
        return list(map(convert, value)) if isinstance(value, list) else value and convert(value)

    return {key: converted(value) if key in ENCRYPTED_SETTINGS else value
            for key, value in settings.items()}
