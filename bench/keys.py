"""Repeated calls with one key: what keeping imported keys buys, against the
dependency's own operations and the peers. Prints figures; passes or fails
nothing.

    python bench/keys.py            # or: python bench/run.py keys
"""
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plain  # noqa: E402

DATA = b"licence: 10 seats, valid until 2027-12-31"
ROUNDS = 5


def per_call_us(f, number):
    return min(timeit.repeat(f, number=number, repeat=3)) / number * 1e6


def rounds(impls, number):
    """Each callable's best µs per call in a round, rounds interleaved so that
    drift of the machine hits all alike; the median over the rounds."""
    for f in impls.values():
        f()
    seen = {k: [] for k in impls}
    for _ in range(ROUNDS):
        for k, f in impls.items():
            seen[k].append(per_call_us(f, number))
    return {k: statistics.median(v) for k, v in seen.items()}


NODE_SCRIPT = r"""
const c = require('crypto'), fs = require('fs');
const [priPath, pubPath, n] = process.argv.slice(1);
const pri = fs.readFileSync(priPath), pub = fs.readFileSync(pubPath);
const data = Buffer.from(process.env.DATA);
const P = c.constants.RSA_PKCS1_PADDING;
function time(f) {
  f();
  let best = Infinity;
  for (let r = 0; r < 3; r++) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) f();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e3 / n);
  }
  return best;
}
const priKey = c.createPrivateKey(pri), pubKey = c.createPublicKey(pub);
const text = c.privateEncrypt({key: pri, padding: P}, data).toString('base64');
const ct = Buffer.from(text, 'base64');
console.log(JSON.stringify({
  pri_text: time(() => c.privateEncrypt({key: pri, padding: P}, data).toString('base64')),
  pri_object: time(() => c.privateEncrypt({key: priKey, padding: P}, data).toString('base64')),
  pub_text: time(() => c.publicDecrypt({key: pub, padding: P}, Buffer.from(text, 'base64'))),
  pub_object: time(() => c.publicDecrypt({key: pubKey, padding: P}, ct)),
}));
"""


def node_figures(pem, pub_pem, bits):
    if shutil.which("node") is None:
        return None
    with tempfile.TemporaryDirectory() as d:
        pri_path, pub_path = os.path.join(d, "k"), os.path.join(d, "k.pub")
        with open(pri_path, "wb") as f:
            f.write(pem)
        with open(pub_path, "wb") as f:
            f.write(pub_pem)
        n = "200" if bits == 2048 else "40"
        env = dict(os.environ, DATA=DATA.decode())
        out = subprocess.run(["node", "-e", NODE_SCRIPT, pri_path, pub_path, n],
                             stdout=subprocess.PIPE, env=env, check=True).stdout
    return json.loads(out.decode())


def openssl_figures():
    """The raw private and public operations from `openssl speed`, µs each."""
    if shutil.which("openssl") is None:
        return {}
    proc = subprocess.run(["openssl", "speed", "-seconds", "2", "rsa2048", "rsa4096"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          universal_newlines=True)
    found = {}
    for m in re.finditer(r"^rsa\s+(\d+) bits\s+([\d.]+)s\s+([\d.]+)s", proc.stdout, re.M):
        found[int(m.group(1))] = (float(m.group(2)) * 1e6, float(m.group(3)) * 1e6)
    return found


def main():
    from Crypto.PublicKey import RSA
    from Crypto.Util.number import bytes_to_long, ceil_div, size

    import corvenic
    from corvenic import security

    S = security.Security
    bare = plain.bind(dict(vars(security)))

    def bare_with(key):
        # The plain body with the key imported once: what the dependency's own
        # operations cost a call, with nothing of keeping.
        namespace = dict(vars(security))
        namespace["RSA"] = type("KeptRSA", (), {"importKey": staticmethod(lambda text: key)})
        return plain.bind(namespace)

    def missing(method, *args):
        # A call whose key text is not kept: it imports, checks the text and keeps.
        drop = type(S.rsa_pri_encrypt)._drop_kept_keys

        def call():
            drop()
            return method(*args)
        return call
    info = corvenic.key_cache_info()
    print("repeated calls with one key ({} {}, PyCryptodome {}; keeping {}, {} keys at "
          "most):".format(platform.python_implementation(), platform.python_version(),
                          __import__("Crypto").__version__,
                          "on" if info.enabled else "OFF", info.capacity))
    speed = openssl_figures()
    for bits in (2048, 4096):
        key = RSA.generate(bits)
        pem = key.export_key(format="PEM")
        ssh = key.publickey().export_key(format="OpenSSH")
        pub_pem = key.publickey().export_key(format="PEM")
        k = ceil_div(size(key.n), 8)
        block = b"\x00\x01" + b"\xff" * (k - len(DATA) - 3) + b"\x00" + DATA
        x = bytes_to_long(block)
        y = key._decrypt(x)
        text = S.rsa_pri_encrypt(DATA, pem).encode()
        number = 40 if bits == 2048 else 10

        once = bare_with(key)
        public_once = bare_with(RSA.importKey(ssh))
        pri = rounds({
            "module": lambda: S.rsa_pri_encrypt(DATA, pem),
            "dependency _decrypt + _encrypt": lambda: key._encrypt(key._decrypt(x)),
            "dependency _decrypt alone": lambda: key._decrypt(x),
            "bare calls, key imported once": lambda: once["rsa_pri_encrypt"](DATA, pem),
            "bare calls (import each call)": lambda: bare["rsa_pri_encrypt"](DATA, pem),
        }, number)
        pub = rounds({
            "module": lambda: S.rsa_pub_decrypt(text, ssh),
            "module, PEM key text": lambda: S.rsa_pub_decrypt(text, pub_pem),
            "dependency _encrypt alone": lambda: key._encrypt(y),
            "bare calls, key imported once": lambda: public_once["rsa_pub_decrypt"](text, ssh),
            "bare calls (import each call)": lambda: bare["rsa_pub_decrypt"](text, ssh),
        }, 500)
        misses = rounds({
            "rsa_pri_encrypt, text not kept": missing(S.rsa_pri_encrypt, DATA, pem),
            "bare rsa_pri_encrypt": lambda: bare["rsa_pri_encrypt"](DATA, pem),
            "rsa_pub_decrypt, text not kept": missing(S.rsa_pub_decrypt, text, ssh),
            "bare rsa_pub_decrypt": lambda: bare["rsa_pub_decrypt"](text, ssh),
            "rsa_pub_decrypt, PEM text not kept": missing(S.rsa_pub_decrypt, text, pub_pem),
            "bare rsa_pub_decrypt, PEM text": lambda: bare["rsa_pub_decrypt"](text, pub_pem),
        }, max(2, number // 4))
        node = node_figures(pem, pub_pem, bits)
        if node is not None:
            pri["node privateEncrypt, PEM text"] = node["pri_text"]
            pri["node privateEncrypt, KeyObject"] = node["pri_object"]
            pub["node publicDecrypt, PEM text"] = node["pub_text"]
            pub["node publicDecrypt, KeyObject"] = node["pub_object"]
        if bits in speed:
            pri["openssl speed: raw private op"] = speed[bits][0]
            pub["openssl speed: raw public op"] = speed[bits][1]

        for name, table in (("rsa_pri_encrypt", pri), ("rsa_pub_decrypt", pub)):
            mine = table["module"]
            print("  {} ({} bits)".format(name, bits))
            for what, us in table.items():
                print("    {:<36}{:>10.1f} us   module/this {:>6.2f}".format(
                    what, us, mine / us))
        print("  a call whose key text is not kept ({} bits)".format(bits))
        for mine, theirs in (("rsa_pri_encrypt, text not kept", "bare rsa_pri_encrypt"),
                             ("rsa_pub_decrypt, text not kept", "bare rsa_pub_decrypt"),
                             ("rsa_pub_decrypt, PEM text not kept",
                              "bare rsa_pub_decrypt, PEM text")):
            print("    {:<36}{:>10.1f} us   against the import each call {:>6.2f}".format(
                mine, misses[mine], misses[mine] / misses[theirs]))
        check = pub["dependency _encrypt alone"]
        print("  fault check of the private-key operation, one _encrypt timed alone: {:.0f} us, "
              "{:.1f} % of rsa_pri_encrypt".format(check, 100 * check / pri["module"]))
        goals = [
            ("kept: rsa_pri_encrypt <= 1.05 x dependency _decrypt + _encrypt",
             pri["module"] / pri["dependency _decrypt + _encrypt"] <= 1.05),
            ("kept: rsa_pub_decrypt <= 1.05 x bare calls with the key imported once",
             pub["module"] / pub["bare calls, key imported once"] <= 1.05),
            ("not kept: each call <= 1.05 x the bare call that imports",
             all(misses[a] / misses[b] <= 1.05 for a, b in (
                 ("rsa_pri_encrypt, text not kept", "bare rsa_pri_encrypt"),
                 ("rsa_pub_decrypt, text not kept", "bare rsa_pub_decrypt"),
                 ("rsa_pub_decrypt, PEM text not kept", "bare rsa_pub_decrypt, PEM text")))),
        ]
        if node is not None:
            limit = 1.0 if bits == 2048 else 1.10
            goals.append(("rsa_pri_encrypt {} node privateEncrypt with PEM text".format(
                "faster than" if bits == 2048 else "within 10 % of"),
                pri["module"] / node["pri_text"] <= limit))
            goals.append(("rsa_pub_decrypt faster than node publicDecrypt with PEM text",
                          pub["module"] < node["pub_text"]))
        for what, met in goals:
            print("    goal {}: {}".format(what, "met" if met else "NOT MET"))
    print("  (medians of {} interleaved rounds; ratios above 1 mean the module is "
          "slower)".format(ROUNDS))


if __name__ == "__main__":
    import results

    with results.recorded("keys"):
        main()
