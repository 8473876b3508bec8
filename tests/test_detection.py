"""Detection: installing the host's perceptual-hash matcher.

The blob store is what consults the matcher; until it lands, which object the engine holds shows in
its reference count: installing takes one reference, replacing or clearing gives it back.
"""

import sys

import pytest
import rodad_ovizara as ro


class Matcher:
    def check(self, sha256_hex, body):
        return None


def test_none_without_a_matcher_changes_nothing(engine):
    assert engine.set_perceptual_hash_matcher(None) is None
    assert engine.set_perceptual_hash_matcher(matcher=None) is None


def test_the_last_object_installed_is_the_one_held(engine):
    a, b = Matcher(), Matcher()
    base_a, base_b = sys.getrefcount(a), sys.getrefcount(b)
    engine.set_perceptual_hash_matcher(a)
    assert sys.getrefcount(a) == base_a + 1
    engine.set_perceptual_hash_matcher(b)
    assert sys.getrefcount(a) == base_a  # calls do not stack
    assert sys.getrefcount(b) == base_b + 1
    engine.set_perceptual_hash_matcher(None)
    assert sys.getrefcount(b) == base_b


def test_any_object_is_accepted_unchecked(engine):
    no_check = object()
    base = sys.getrefcount(no_check)
    assert engine.set_perceptual_hash_matcher(no_check) is None
    assert sys.getrefcount(no_check) == base + 1
    engine.set_perceptual_hash_matcher(None)


def test_every_handle_of_the_engine_shares_the_matcher(make_engine):
    first, second = make_engine(), make_engine()
    a = Matcher()
    base = sys.getrefcount(a)
    first.set_perceptual_hash_matcher(a)
    second.set_perceptual_hash_matcher(None)  # clears what the first handle installed
    assert sys.getrefcount(a) == base


def test_argument_is_required(engine):
    with pytest.raises(TypeError):
        engine.set_perceptual_hash_matcher()


def test_a_closed_engine_refuses_and_keeps_nothing(make_engine):
    engine = make_engine()
    engine.close()
    c = Matcher()
    base = sys.getrefcount(c)
    with pytest.raises(ro.EngineClosed):
        engine.set_perceptual_hash_matcher(c)
    assert sys.getrefcount(c) == base  # the refused call holds no reference to it
    with pytest.raises(ro.EngineClosed):
        engine.set_perceptual_hash_matcher(None)
