"""The reverse proxy that an operator may put before a V2Board: it takes encrypted paths only."""

import base64
import dataclasses
import re

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.padding import PKCS7

from .panel import Refusal, require


@dataclasses.dataclass
class Middleware:
    key: str = "m1ddle-k3y-7c2e9"
    path: str = "/ez"
    subscription_prefix: str = "/sub"

    def unwrap(self, request):
        """The request as the panel behind receives it."""
        encoded = request.target.removeprefix(self.path + "/")
        require(re.fullmatch(r"[\w-]+=*", encoded), "the path is not encrypted", 404)
        iv = request.headers["X-IV"] or ""
        require(re.fullmatch("[0-9a-f]{16}", iv), "X-IV must be 16 hexadecimal digits")
        plain = self._decrypt(encoded, iv)
        if plain.startswith(self.subscription_prefix + "/"):
            return dataclasses.replace(request, target=plain.removeprefix(self.subscription_prefix))
        return dataclasses.replace(request, target="/api/v1" + plain)

    def _decrypt(self, encoded, iv):
        decryptor = Cipher(algorithms.AES(self.key.encode()), modes.CBC(iv.encode())).decryptor()
        unpadder = PKCS7(128).unpadder()
        try:
            ciphertext = base64.b64decode(base64.urlsafe_b64decode(encoded + "=="), validate=True)
            padded = decryptor.update(ciphertext) + decryptor.finalize()
            return (unpadder.update(padded) + unpadder.finalize()).decode()
        except ValueError:
            raise Refusal("the path does not decrypt") from None
