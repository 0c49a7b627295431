"""Key files on the command line: protected keys (passphrases as UTF-8 bytes, every
protected form, keys that OpenSSL and Node open, prompts on a terminal), weak and
faulty keys, fingerprints."""
import os
import subprocess

import pytest
from Crypto.PublicKey import RSA

from cli_helpers import (ERROR, NODE, OPENSSL, SECRET, SSH_KEYGEN, cli, mode, needs_pty,
                         needs_ssh_keygen, ok, on_pty, refused, text_in)
from conftest import key_with_bits
from corvenic.cli import statuses as cli_statuses


class TestNewProtectedKeys:
    def test_utf8_first_line_is_the_passphrase(self, locked):
        path, _ = locked
        data = open(path, "rb").read()
        assert data.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----")
        assert SECRET.encode() not in data and mode(path) == 0o600
        key = RSA.import_key(data, SECRET.encode("utf-8"))
        assert key.has_private()
        assert key.n == RSA.import_key(open(path + ".pub", "rb").read()).n
        for wrong in (SECRET.encode() + b"\n", SECRET.encode() + b"\nnot part of it"):
            with pytest.raises(ValueError):
                RSA.import_key(data, wrong)

    @pytest.mark.skipif(OPENSSL is None, reason="openssl not installed")
    def test_openssl_opens_it_with_its_defaults(self, locked):
        path, secret = locked
        proc = subprocess.run([OPENSSL, "pkey", "-in", path, "-passin", "file:" + secret,
                               "-pubout"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stderr
        assert RSA.import_key(proc.stdout).n == RSA.import_key(open(path + ".pub").read()).n

    @pytest.mark.skipif(OPENSSL is None, reason="openssl not installed")
    @pytest.mark.parametrize("ending", [b"", b"\n", b"\r\n", b"\r", b"\nmore\n"], ids=repr)
    def test_one_passphrase_file_serves_openssl_too(self, tmp_path, ending):
        """The file's first line is read as OpenSSL's -passin file: reads it. A
        carriage return stays part of it, which no prompt can take: said."""
        secret = tmp_path / "secret"
        secret.write_bytes(b"shared" + ending)
        path = str(tmp_path / "k")
        err = ok("keygen", "--bits", "1024", "--passphrase-file", str(secret), path).stderr
        proc = subprocess.run([OPENSSL, "pkey", "-in", path, "-passin", "file:" + str(secret),
                               "-noout"], stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stderr
        warned = [line for line in err.decode().splitlines() if "carriage return" in line]
        if ending.startswith(b"\r"):
            assert len(warned) == 1 and warned[0].startswith("corvenic: warning: ")
            assert RSA.import_key(open(path, "rb").read(), b"shared\r").has_private()
        else:
            assert warned == []

    @pytest.mark.parametrize("which", ["PATH", "PATH.pub"])
    def test_the_passphrase_file_is_never_the_target(self, tmp_path, which):
        path = tmp_path / "k"
        secret = tmp_path / which.replace("PATH", "k")
        secret.write_bytes(b"keep this passphrase\n")
        if which == "PATH.pub":
            path.write_bytes(b"old private key")
        err = refused("keygen", "--bits", "1024", "--force", "--passphrase-file", str(secret),
                      str(path))
        assert "passphrase file" in err and "choose another" in err
        assert secret.read_bytes() == b"keep this passphrase\n"

    @pytest.mark.skipif(NODE is None, reason="node not installed")
    def test_node_opens_it_with_its_defaults(self, locked):
        path, _ = locked
        script = ("const c=require('crypto'),fs=require('fs');"
                  "const k=c.createPrivateKey({key:fs.readFileSync(process.argv[1]),"
                  "passphrase:process.argv[2]});"
                  "process.stdout.write(c.createPublicKey(k).export({type:'spki',format:'pem'}))")
        proc = subprocess.run([NODE, "-e", script, path, SECRET], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stderr
        assert RSA.import_key(proc.stdout).n == RSA.import_key(open(path + ".pub").read()).n

    def test_every_command_opens_it(self, locked):
        path, secret = locked
        text = ok("encrypt", "--key", path, "--passphrase-file", secret, stdin=b"hi").stdout
        for key in (path + ".pub", path):
            args = ["--passphrase-file", secret] if key == path else []
            assert ok("decrypt", "--key", key, *args, stdin=text).stdout == b"hi"
            ok("verify", "--key", key, *args, stdin=text)
        assert ok("pubkey", "--passphrase-file", secret, path).stdout == \
            open(path + ".pub", "rb").read()

    def test_empty_first_line_refused(self, tmp_path):
        (tmp_path / "secret").write_bytes(b"\nsecond line\n")
        err = refused("keygen", "--bits", "1024", "--passphrase-file",
                      str(tmp_path / "secret"), str(tmp_path / "k"))
        assert "empty first line" in err and os.listdir(str(tmp_path)) == ["secret"]


def _protected(form, key, folder, passphrase):
    """The key file of `key` in a protected form, made by PyCryptodome or a peer."""
    path = folder / form
    if form == "PEM PKCS#8 (earlier keygen: PyCryptodome's scrypt)":
        path.write_bytes(key.export_key(format="PEM", passphrase=passphrase, pkcs=8,
                                        protection="scryptAndAES256-CBC"))
    elif form == "DER PKCS#8":
        path.write_bytes(key.export_key(format="DER", passphrase=passphrase, pkcs=8,
                                        protection="PBKDF2WithHMAC-SHA1AndAES128-CBC"))
    elif form == "PEM PKCS#1 (legacy encryption)":
        path.write_bytes(key.export_key(format="PEM", passphrase=passphrase, pkcs=1))
    elif form == "OpenSSH (ssh-keygen -N)":
        if SSH_KEYGEN is None:
            pytest.skip("ssh-keygen not installed")
        subprocess.run([SSH_KEYGEN, "-q", "-t", "rsa", "-b", "1024", "-N", passphrase,
                        "-f", str(path)], check=True)
        os.unlink(str(path) + ".pub")
    elif form == "DER PKCS#8 (openssl pkcs8)":
        if OPENSSL is None:
            pytest.skip("openssl not installed")
        (folder / "plain").write_bytes(key.export_key(format="PEM"))
        (folder / "pw").write_bytes(passphrase.encode())
        subprocess.run([OPENSSL, "pkcs8", "-topk8", "-in", str(folder / "plain"),
                        "-outform", "DER", "-v2", "aes-256-cbc", "-passout",
                        "file:" + str(folder / "pw"), "-out", str(path)], check=True)
    return path


FORMS = ["PEM PKCS#8 (earlier keygen: PyCryptodome's scrypt)", "DER PKCS#8",
         "PEM PKCS#1 (legacy encryption)", "OpenSSH (ssh-keygen -N)",
         "DER PKCS#8 (openssl pkcs8)"]


class TestProtectedForms:
    @pytest.mark.parametrize("form", FORMS)
    def test_opened_with_the_passphrase_file(self, kp1024, tmp_path, form):
        # ASCII here: OpenSSL's pkcs8 writer does not take a UTF-8 passphrase as bytes.
        passphrase = "ascii pass 42"
        path = _protected(form, kp1024.key, tmp_path, passphrase)
        (tmp_path / "secret").write_bytes(passphrase.encode() + b"\n")
        secret = str(tmp_path / "secret")
        public = RSA.import_key(ok("pubkey", "--passphrase-file", secret, str(path)).stdout)
        text = ok("encrypt", "--key", str(path), "--passphrase-file", secret,
                  stdin=b"protected").stdout
        (tmp_path / "pub").write_bytes(public.export_key(format="OpenSSH"))
        assert ok("decrypt", "--key", str(tmp_path / "pub"), stdin=text).stdout == b"protected"
        if "ssh-keygen" not in form:
            assert public.n == kp1024.key.n

    @pytest.mark.parametrize("form", FORMS[:3])
    def test_wrong_passphrase_never_shown(self, kp1024, tmp_path, form):
        path = _protected(form, kp1024.key, tmp_path, "right one")
        (tmp_path / "secret").write_bytes(SECRET.encode())
        for command in (["encrypt", "--key", str(path)], ["decrypt", "--key", str(path)],
                        ["pubkey", str(path)]):
            err = refused(*command, "--passphrase-file", str(tmp_path / "secret"),
                          stdin=b"x")
            assert "wrong passphrase" in err and "Traceback" not in err
            for part in SECRET.split():
                assert part not in err

    @pytest.mark.parametrize("command", ["encrypt", "decrypt", "verify", "pubkey"])
    def test_no_terminal_and_no_file(self, kp1024, tmp_path, command):
        path = _protected("DER PKCS#8", kp1024.key, tmp_path, "pass")
        args = [str(path)] if command == "pubkey" else ["--key", str(path)]
        # verify could not check: not "not genuine"
        status = cli_statuses.CANNOT_CHECK if command == "verify" else cli_statuses.FAILURE
        err = refused(command, *args, stdin=b"data that must not be read as a passphrase",
                      status=status)
        assert "--passphrase-file" in err

    @pytest.mark.parametrize("form", [
        "junk", "EC PKCS#8 PEM", "EC PEM (SEC 1)", "EC PKCS#8 DER",
        "ed25519 PKCS#8 (openssl genpkey)", "ed25519 OpenSSH (ssh-keygen -N '')",
        "RSA PEM cut short", "RSA PKCS#8 DER cut short",
        "OpenSSH RSA without a passphrase, damaged",
    ])
    def test_unprotected_keys_are_not_asked_a_passphrase(self, kp1024, tmp_path, form):
        """Only a key file that shows encryption is worth a passphrase; any
        other that does not import is not an RSA key file."""
        from Crypto.PublicKey import ECC

        path = tmp_path / "key"
        ec = ECC.generate(curve="P-256")
        if form == "junk":
            path.write_bytes(b"this is no key\n")
        elif form == "EC PKCS#8 PEM":
            path.write_text(ec.export_key(format="PEM"))
        elif form == "EC PEM (SEC 1)":
            path.write_text(ec.export_key(format="PEM", use_pkcs8=False))
        elif form == "EC PKCS#8 DER":
            path.write_bytes(ec.export_key(format="DER"))
        elif form.startswith("ed25519 PKCS#8"):
            if OPENSSL is None:
                pytest.skip("openssl not installed")
            subprocess.run([OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", str(path)],
                           check=True)
        elif form.startswith("ed25519 OpenSSH") or form.startswith("OpenSSH RSA"):
            if SSH_KEYGEN is None:
                pytest.skip("ssh-keygen not installed")
            kind = ["ed25519"] if form.startswith("ed25519") else ["rsa", "-b", "1024"]
            subprocess.run([SSH_KEYGEN, "-q", "-t", *kind, "-N", "", "-f", str(path)],
                           check=True)
            if form.startswith("OpenSSH RSA"):  # the cipher name stays readable
                lines = path.read_bytes().splitlines(True)
                path.write_bytes(b"".join(lines[:3] + lines[-1:]))
        elif form == "RSA PEM cut short":
            path.write_bytes(kp1024.key.export_key(format="PEM")[:300])
        else:
            path.write_bytes(kp1024.key.export_key(format="DER", pkcs=8)[:300])
        err = refused("pubkey", str(path))
        assert "not an RSA key file" in err and "passphrase" not in err


@needs_pty
class TestTerminal:
    @pytest.mark.parametrize("locale", [None, "C"])
    def test_non_ascii_passphrase_typed(self, tmp_path, locale):
        """Under LC_ALL=C the terminal still sends UTF-8; the bytes typed are the
        passphrase, whatever the locale says."""
        env = {"LC_ALL": locale} if locale else None
        path = str(tmp_path / "k")
        transcript = on_pty(["keygen", "--bits", "1024", "--passphrase", path],
                            [SECRET, SECRET], env=env)
        assert "Passphrase for the new key:" in transcript and "Traceback" not in transcript
        assert SECRET not in transcript
        assert RSA.import_key(open(path, "rb").read(), SECRET.encode()).has_private()

        (tmp_path / "data").write_bytes(b"typed")
        transcript = on_pty(["encrypt", "--key", path, str(tmp_path / "data")], [SECRET],
                            env=env)
        text = text_in(transcript)
        assert ok("decrypt", "--key", path + ".pub", stdin=text.encode()).stdout == b"typed"

    def test_decrypt_asks_for_a_protected_private_key(self, locked, tmp_path):
        path, secret = locked
        text = ok("encrypt", "--key", path, "--passphrase-file", secret, stdin=b"asked").stdout
        (tmp_path / "text").write_bytes(text)
        transcript = on_pty(["decrypt", "--key", path, str(tmp_path / "text")], [SECRET])
        assert "Passphrase for {}:".format(path) in transcript
        assert transcript.endswith("asked")

    def test_wrong_passphrase_typed(self, locked):
        path, _ = locked
        transcript = on_pty(["pubkey", path], ["not it"], status=1)
        assert "wrong passphrase" in transcript and "not it" not in transcript

    def test_generation_shown_and_a_mismatch_refused(self, tmp_path):
        path = str(tmp_path / "k")
        transcript = on_pty(["keygen", "--bits", "1024", "--passphrase", path], ["one", "one"])
        assert "generating a 1024-bit RSA key" in transcript  # shown on a terminal
        assert RSA.import_key(open(path, "rb").read(), "one").has_private()
        path = str(tmp_path / "m")
        transcript = on_pty(["keygen", "--bits", "1024", "--passphrase", path],
                            ["one", "two"], status=1)
        assert "do not match" in transcript and sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]

    def test_nothing_typed(self, locked):
        path, _ = locked
        transcript = on_pty(["pubkey", path], [""], status=1)
        assert "no passphrase given" in transcript


class TestFingerprint:
    def test_same_line_from_every_form_of_the_key(self, keys, tmp_path):
        pem = tmp_path / "pub.pem"
        pem.write_bytes(ok("pubkey", "--format", "PEM", keys).stdout)
        lines = {ok("pubkey", "--fingerprint", path).stdout
                 for path in (keys, keys + ".pub", str(pem))}
        assert len(lines) == 1
        line = lines.pop().decode()
        assert line.startswith("1024 SHA256:") and line.endswith(" no comment (RSA)\n")

    def test_keygen_prints_it(self, tmp_path):
        proc = ok("keygen", "--bits", "1024", str(tmp_path / "k"))
        shown = ok("pubkey", "--fingerprint", str(tmp_path / "k.pub")).stdout.decode()
        assert "fingerprint: " + shown in proc.stdout.decode()

    @needs_ssh_keygen
    @pytest.mark.parametrize("origin", ["ours", "ssh-keygen"])
    def test_as_ssh_keygen_prints_it(self, keys, tmp_path, origin):
        if origin == "ours":
            public = keys + ".pub"
        else:
            subprocess.run([SSH_KEYGEN, "-q", "-t", "rsa", "-b", "1024", "-N", "",
                            "-C", "someone@somewhere", "-f", str(tmp_path / "s")], check=True)
            public = str(tmp_path / "s.pub")
        theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", public],
                                stdout=subprocess.PIPE, check=True).stdout
        assert ok("pubkey", "--fingerprint", public).stdout == theirs
        if origin == "ssh-keygen":  # their private key: the same line, its comment too
            mine = ok("pubkey", "--fingerprint", str(tmp_path / "s")).stdout
            assert mine == theirs == subprocess.run(
                [SSH_KEYGEN, "-l", "-E", "sha256", "-f", str(tmp_path / "s")],
                stdout=subprocess.PIPE, check=True).stdout


class TestWeakAndFaultyKeys:
    @pytest.mark.parametrize("bits", [512, 32])
    def test_a_weak_key_is_warned(self, tmp_path, bits):
        path = tmp_path / "weak"
        path.write_bytes(key_with_bits(bits).key.export_key(format="PEM"))
        (tmp_path / "weak.pub").write_bytes(ok("pubkey", str(path)).stdout)
        proc = ok("encrypt", "--key", str(path), stdin=b"x")
        lines = proc.stderr.decode().splitlines()
        assert any(line.startswith("corvenic: warning: this key has {} bits, fewer than "
                                   "2048".format(bits)) for line in lines), lines
        assert not any("-" in word and word.lstrip("-").isdigit()
                       for line in lines for word in line.split()), lines
        back = ok("decrypt", "--key", str(tmp_path / "weak.pub"), stdin=proc.stdout)
        assert back.stdout == b"x"

    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    def test_a_key_that_cannot_hold_one_octet_is_refused(self, tmp_path, command):
        key = key_with_bits(24).key  # k = 3: no room for data beside 00 01 00
        path = tmp_path / "tiny"
        path.write_bytes(key.export_key(format="PEM") if command == "encrypt"
                         else key.publickey().export_key(format="PEM"))
        err = refused(command, "--key", str(path), stdin=b"x")
        assert "too small a key" in err

    @pytest.mark.parametrize("lines", [False, True])
    def test_a_faulty_private_key_operation_is_one_line(self, keys, tmp_path, monkeypatch,
                                                       capsys, lines):
        """The module's fault check refuses a wrong private-key result: the
        user sees its message as one line, and nothing is written."""
        from corvenic import cli as cli_module

        real = RSA.RsaKey._decrypt
        monkeypatch.setattr(RSA.RsaKey, "_decrypt", lambda self, x: real(self, x) + 1)
        monkeypatch.setattr("sys.stdin", open(os.devnull))
        target = tmp_path / "out"
        args = ["encrypt", "--key", keys, "-o", str(target)] + (["--lines"] if lines else [])
        assert cli_module.main(args) == 1
        captured = capsys.readouterr()
        assert ERROR.match(captured.err), captured.err
        assert "fault in the RSA private-key operation" in captured.err
        assert os.listdir(str(tmp_path)) == []
