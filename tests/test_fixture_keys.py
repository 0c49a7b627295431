"""The suite's fixed keys: the file holds the keys fixture_keys declares, each
of its size and each different from every other (tests that need several keys
count on that), and what the file lacks is generated."""
import json

import fixture_keys


def test_the_file_holds_the_declared_keys():
    with open(fixture_keys.DATA) as f:
        texts = json.load(f)
    assert sorted(texts["slots"]) == sorted(str(bits) for bits in fixture_keys.SLOTS)
    assert sorted(texts["exact"]) == sorted(str(bits) for bits in fixture_keys.EXACT)
    moduli = []
    for bits, count in fixture_keys.SLOTS.items():
        assert len(texts["slots"][str(bits)]) == count
        for slot in range(count):
            key = fixture_keys.key(bits, slot)
            assert key.has_private() and key.n.bit_length() == bits
            moduli.append(key.n)
    for bits in fixture_keys.EXACT:
        key = fixture_keys.key_with_bits(bits)
        assert key.has_private() and key.n.bit_length() == bits
        moduli.append(key.n)
    assert len(set(moduli)) == len(moduli)


def test_what_the_file_lacks_is_generated():
    count = fixture_keys.SLOTS[1024]
    fixed = {fixture_keys.key(1024, slot).n for slot in range(count)}
    new = fixture_keys.key(1024, count)
    assert new.has_private() and new.n.bit_length() == 1024 and new.n not in fixed
    bits = 40  # below what RSA.generate makes
    assert bits not in fixture_keys.EXACT
    new = fixture_keys.key_with_bits(bits)
    assert new.has_private() and new.n.bit_length() == bits
