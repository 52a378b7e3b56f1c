"""The ctypes layer against the simulated module, opened in this process."""
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import m24

AHEAD = 20000  # input 1 counts this far ahead of input 0


@pytest.fixture
def counting(m24sim):
    """A module whose inputs 0 and 1 count: every frame tells which scan it came from."""
    m24sim.input(0, "counter")
    m24sim.input(1, "counter", start=AHEAD)
    return m24sim


def scans(data):
    """The scan index of each frame (inputs 0 and 1 count from 0 and AHEAD), unwrapped from
    the 16-bit codes; also checks that both samples of every frame come from one scan."""
    first = data[:, 0].astype(np.int64) & 0xFFFF
    np.testing.assert_array_equal((data[:, 1].astype(np.int64) - first) & 0xFFFF, AHEAD)
    steps = np.diff(first) & 0xFFFF
    return np.concatenate([[first[0]], first[0] + np.cumsum(steps)]) if len(first) else first


def assert_holes_match(data, holes_at, channels=2, late=0):
    """Every jump in the counting input is a reported hole of exactly that size, at its
    place, and there is no other. `late`: how many frames after the jump the library may put
    a hole that began while this process was held up between its looks at the counters (it
    then knows the place only to within what came in after it queued a read)."""
    index = scans(data)
    jumps = np.flatnonzero(np.diff(index) != 1)
    found = [(int(j) + 1, int(index[j + 1] - index[j] - 1) * channels) for j in jumps]
    told = list(holes_at)
    assert [size for _, size in found] == [size for _, size in told], (found, told)
    for (place, _), (told_place, _) in zip(found, told):
        assert place <= told_place <= place + late, (found, told)
    assert index[0] == 0


def pause_this_process(after, seconds):
    """Holds this whole process (the module's engine with it) for a while, as a loaded host
    does: the module's clock runs on, so its buffer overflows."""
    pid = os.getpid()
    script = "sleep %s; kill -STOP %d; sleep %s; kill -CONT %d" % (after, pid, seconds, pid)
    return subprocess.Popen(["sh", "-c", script])


def test_info_and_list(m24sim):
    m24sim.module(0, serial="PY0001")
    m24sim.module(7, model="M840", serial="PY0007")
    listed = m24sim.list_modules()
    assert [(i.slot, i.model, i.serial) for i in listed] == [(0, 610, "PY0001"), (7, 840, "PY0007")]
    with m24sim.open(serial="PY0007") as module:
        info = module.info
        assert (info.slot, info.model, info.name, info.serial) == (7, 840, "M24-840", "PY0007")
    with m24sim.open(slot=0) as module:
        assert module.info.name == "M24-610" and module.info.flash_bytes == 512
    assert module.closed
    with pytest.raises(ValueError, match="closed"):
        module.info


def test_counting_input_is_read_exactly(counting):
    with counting.open() as module:
        assert module.adc.configure(channels=(0, 1), frame_rate=50000) == 50000
        data, ledger = module.adc.read(seconds=0.8)
    assert data.shape == (40000, 2) and data.dtype == np.int16
    np.testing.assert_array_equal(scans(data), np.arange(40000))
    assert ledger.delivered == data.size and ledger.overruns == 0 and ledger.holes == 0
    assert ledger.acquired == ledger.delivered + ledger.overruns + ledger.discarded and ledger.consistent


def test_stream_yields_consecutive_blocks_into_its_own_buffers(counting):
    with counting.open() as module:
        stream = module.adc.stream(block_frames=3000, frames=20000, buffers=3)
        blocks = list(stream)
        assert [len(b) for b in blocks] == [3000] * 6 + [2000]
        # read in place: block k and block k + 3 share their buffer
        assert np.shares_memory(blocks[0], blocks[3]) and not np.shares_memory(blocks[0], blocks[1])
        copies = []
        for block in module.adc.stream(block_frames=3000, frames=20000):
            copies.append(block.copy())
    np.testing.assert_array_equal(scans(np.concatenate(copies)), np.arange(20000))
    assert stream.ledger.delivered == 40000 and stream.ledger.holes == 0


def test_leaving_a_stream_stops_the_adc(counting):
    with counting.open() as module:
        for i, block in enumerate(module.adc.stream(block_frames=1000)):
            if i == 2:
                break
        # a new recording starts afresh: the ADC was stopped
        data, _ = module.adc.read(frames=500)
        assert scans(data)[0] == 0


def test_a_stream_stopped_from_another_thread_ends_cleanly(counting):
    with counting.open() as module:
        stream = module.adc.stream(block_frames=1000)
        timer = threading.Timer(0.5, stream.stop)
        timer.start()
        blocks = [block.copy() for block in stream]
        timer.join()
    data = np.concatenate(blocks)
    np.testing.assert_array_equal(scans(data), np.arange(len(data)))
    ledger = stream.ledger
    assert len(data) > 5000 and ledger.delivered == data.size
    assert ledger.acquired == ledger.delivered + ledger.overruns + ledger.discarded


def test_holes_from_a_slow_reader_are_reported_with_their_size(counting):
    counting.set(adc_fifo_samples=4096)
    with counting.open() as module:
        blocks = []
        with module.adc.stream(block_frames=1000, frames=30000, on_hole="report") as stream:
            for i, block in enumerate(stream):
                blocks.append(block.copy())
                if i == 3:
                    time.sleep(0.4)  # far longer than the module's buffer holds
        data = np.concatenate(blocks)
        ledger = stream.ledger
    assert len(data) == 30000 and ledger.holes >= 1
    assert_holes_match(data, ledger.holes_at)
    assert ledger.overruns == sum(lost for _, lost in ledger.holes_at)
    assert ledger.acquired == ledger.delivered + ledger.overruns + ledger.discarded


def test_holes_from_a_host_pause(counting):
    counting.set(adc_fifo_samples=4096)
    with counting.open() as module:
        pauser = pause_this_process(0.3, 0.5)
        data, ledger = module.adc.read(seconds=3, on_hole="report")
        pauser.wait()
        assert len(data) == 150000 and ledger.holes >= 1
        # The pause may fall between a look at the counters and the read queued after it:
        # the place is then known to within one read, about 10 ms (500 frames) by default.
        assert_holes_match(data, ledger.holes_at, late=500)

        pauser = pause_this_process(0.3, 0.5)
        with pytest.raises(m24.Overrun) as caught:
            module.adc.read(seconds=3)
        pauser.wait()
    hole = caught.value
    assert hole.status == -9 and hole.lost > 0 and hole.ledger.holes >= 1
    # The frames before the hole count from 0; where the pause fell between a look at the
    # counters and a read (see above), up to 500 frames after the jump come with them.
    index = scans(hole.data)
    jumps = np.flatnonzero(np.diff(index) != 1)
    ahead = len(index) if len(jumps) == 0 else int(jumps[0]) + 1
    np.testing.assert_array_equal(index[:ahead], np.arange(ahead))
    assert len(jumps) <= 1 and len(index) - ahead <= 500
    if len(jumps):
        assert (index[ahead] - index[ahead - 1] - 1) * 2 == hole.lost
    assert hole.ledger.holes_at[0] == (len(hole.data), hole.lost)


@pytest.mark.parametrize("setup, action, error, detail", [
    (lambda s: s.no_modules(), None, m24.NotFound, ""),
    (lambda s: s.fault("CreateQInstance"), None, m24.LibraryError, ""),
    (lambda s: s.module(0).fault("START_ADC", text="no clock", error=1234), lambda m: m.adc.read(frames=100),
     m24.DeviceError, "no clock"),
    (lambda s: s.stream(read_error_at=3, read_error=31), lambda m: m.adc.read(frames=200000),
     m24.TransferError, "error 31"),
    (lambda s: s.stream(unplug_after_ms=300), lambda m: m.adc.read(frames=200000), m24.TransferError, "1167"),
    (lambda s: s.stream(read_stall_from=1), lambda m: m.adc.read(frames=2000, timeout=0.5), m24.Timeout, ""),
    (lambda s: s.module(0, dac=False), lambda m: m.dac.set(volts=(1, 1)), m24.NoDac, ""),
    (lambda s: s.stream(dac_underruns=25), lambda m: m.dac.play(np.zeros((20000, 2), np.int16), 50000,
                                                                on_underrun="raise"), m24.Underrun, ""),
    (lambda s: s.module(0, model="M840"), lambda m: m.ttl.read(), m24.Unsupported, ""),
    (lambda s: None, lambda m: m24.open(slot=0), m24.Busy, ""),
    (lambda s: None, lambda m: m.adc.configure(frame_rate=-5), m24.ArgumentError, ""),
], ids=["no module", "no interface", "device", "transfer", "unplugged", "timeout", "no DAC", "underrun", "unsupported",
        "busy", "argument"])
def test_failures_raise_their_exception(counting, setup, action, error, detail):
    setup(counting)
    with pytest.raises(error) as caught:
        with counting.open() as module:
            action(module)
    e = caught.value
    assert isinstance(e, m24.Error) and e.status == error.status and e.text
    assert detail in str(e) and detail in e.detail + " error %d" % e.system_error
    if isinstance(e, (m24.TransferError, m24.Timeout)):
        # what came before the failure is there, in order, and the stream was stopped
        np.testing.assert_array_equal(scans(e.data), np.arange(len(e.data)))
        assert e.ledger.delivered == e.data.size


def test_dac_levels_reach_the_inputs(m24sim):
    m24sim.input(0, "loopback", dac_channel=0)
    m24sim.input(1, "loopback", dac_channel=1)
    with m24sim.open() as module:
        module.dac.set(volts=(1.5, -2.5))
        data, _ = module.adc.read(frames=1000)
        volts = module.to_volts(data)
        assert volts.shape == (1000, 2) and volts.dtype == np.float64
        np.testing.assert_allclose(volts, np.broadcast_to([1.5, -2.5], volts.shape), atol=2 * 5.0 / 32768)
        module.dac.set(codes=(1000, -1000))
        data, _ = module.adc.read(frames=100)
        np.testing.assert_array_equal(data, np.broadcast_to([1000, -1000], data.shape))
        module.dac.set(volts=(1.5, -2.5))
        assert module.dac.to_codes((1.5, -2.5)) == tuple(module.adc.read(frames=1)[0][0])
        with pytest.raises(TypeError):
            module.dac.play(np.zeros((10, 2)), 50000)
        with pytest.raises(ValueError):
            module.dac.set(codes=(40000, 0))


def test_play_outputs_every_frame_in_order(m24sim):
    m24sim.module(0, capture_dac="dac.wav")
    frames = np.stack([np.arange(30000) - 15000, 15000 - np.arange(30000)], axis=1).astype(np.int16)
    with m24sim.open() as module:
        ledger = module.dac.play(frames, rate=50000)
    assert ledger.written == len(frames) and ledger.played == len(frames)
    rate, captured = m24.load_dac_capture(os.path.join(m24sim.inprocess_dir, "dac.wav"))
    assert rate == 50000
    start = np.flatnonzero((captured[:, 0] == -15000) & (captured[:, 1] == 15000))[0]
    np.testing.assert_array_equal(captured[start:start + len(frames)], frames)
    # no period went without a frame while there were frames to play; the periods after the
    # last frame until the stop hold it out and are not underruns
    assert ledger.underruns == 0
    assert (captured[start + len(frames):] == frames[-1]).all()


def test_underruns_are_counted(m24sim):
    m24sim.stream(dac_underruns=25)
    with m24sim.open() as module:
        ledger = module.dac.play(np.zeros((20000, 2), np.int16), rate=50000)
    assert ledger.played == ledger.written == 20000 and ledger.underruns >= 25


def test_ttl_and_flash(m24sim):
    m24sim.module(0, ttl_in={"mode": "loopback"})
    with m24sim.open() as module:
        module.ttl.enable(True)
        module.ttl.write(0xA55A)
        assert module.ttl.read() == 0xA55A
        module.ttl.enable(False)
        assert module.ttl.read() == 0
        pattern = bytes(range(256)) * 2
        module.flash.write(pattern)
        assert module.flash.read() == pattern
        with pytest.raises(ValueError):
            module.flash.write(b"short")
    with m24sim.open() as module:  # kept by the module
        assert module.flash.read() == pattern
        module.flash.erase()
        assert module.flash.read() == b"\xff" * 512
        # the simulated library's files are this test's own; the timeline is written at most
        # 100 ms late while a module is open
        time.sleep(0.3)
        assert any(e.get("name") == "module open" for e in m24sim.timeline)
    assert "TTL_OUT(value=0xA55A) = 1" in m24sim.trace
    assert m24sim.report["slot"] == 0 and m24sim.report["pending_requests"] == 0


@pytest.mark.parametrize("call, error", [
    (lambda m: m.adc.read(seconds=1, frames=10), ValueError),
    (lambda m: m.adc.read(), ValueError),
    (lambda m: m.adc.read(frames=10, on_hole="ignore"), ValueError),
    (lambda m: m.adc.stream(on_hole="skip"), ValueError),
    (lambda m: m.adc.configure(channels=range(17)), ValueError),
    (lambda m: m.adc.configure(channels=(0, 40)), m24.ArgumentError),
    (lambda m: m.to_volts(np.zeros(3, np.int16)), ValueError),
    (lambda m: m.to_volts(np.array([[1.5, 2.5]])), TypeError),
    (lambda m: m.dac.play(np.zeros((10, 3), np.int16), 50000), ValueError),
    (lambda m: m.dac.play(np.array([[40000, 0]]), 50000), ValueError),
    (lambda m: m.dac.set(volts=(1, 1), codes=(1, 1)), ValueError),
    (lambda m: m.ttl.write(0x10000), ValueError),
    (lambda m: m24.open(slot=0, serial="x"), ValueError),
    (lambda m: m24.open(slot=500), m24.ArgumentError),
], ids=["seconds and frames", "neither", "on_hole", "stream on_hole", "17 channels", "channel 40", "torn frame",
        "volts as codes", "three channels", "code out of range", "volts and codes", "TTL word", "slot and serial",
        "slot 500"])
def test_bad_arguments_are_refused(m24sim, call, error):
    with m24sim.open() as module:
        with pytest.raises(error):
            call(module)
        # the module works on
        assert module.adc.read(frames=10)[0].shape == (10, 2)
