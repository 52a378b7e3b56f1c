"""The data file readers, on files made here byte by byte."""
import json
import struct
import wave

import numpy as np
import pytest

import m24


def test_recording_is_little_endian_frames_of_two_channels(tmp_path):
    codes = np.array([[0, 1], [-1, 32767], [-32768, 258]], dtype=np.int16)
    path = tmp_path / "adc001.dat"
    path.write_bytes(b"".join(struct.pack("<hh", a, b) for a, b in codes))
    data = m24.load_recording(path)
    assert data.dtype == np.int16 and data.shape == (3, 2)
    np.testing.assert_array_equal(data, codes)
    np.testing.assert_array_equal(m24.load_recording(path, channels=1)[:, 0], codes.ravel())


@pytest.mark.parametrize("extra", [b"\x01", b"\x01\x02", b"\x01\x02\x03"])
def test_recording_with_a_torn_last_frame(tmp_path, extra):
    path = tmp_path / "adc002.dat"
    path.write_bytes(struct.pack("<hhhh", 1, 2, 3, 4) + extra)
    with pytest.raises(ValueError, match="whole number"):
        m24.load_recording(path)
    np.testing.assert_array_equal(m24.load_recording(path, partial="drop"), [[1, 2], [3, 4]])


def test_empty_recording(tmp_path):
    path = tmp_path / "adc003.dat"
    path.write_bytes(b"")
    assert m24.load_recording(path).shape == (0, 2)


def write_capture(path, frames, rate=50000):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(frames, dtype="<i2").tobytes())


def test_dac_capture(tmp_path):
    frames = np.array([[100, -100], [200, -200], [-32768, 32767]], dtype=np.int16)
    write_capture(tmp_path / "dac.wav", frames, rate=100000)
    rate, data = m24.load_dac_capture(tmp_path / "dac.wav")
    assert rate == 100000
    np.testing.assert_array_equal(data, frames)


def test_dac_capture_with_a_stale_header_keeps_the_frames_behind_it(tmp_path):
    # The writer brings the sizes up to date now and then: a killed writer leaves frames
    # the header does not count yet.
    path = tmp_path / "dac.wav"
    write_capture(path, [[1, 2], [3, 4]])
    path.write_bytes(path.read_bytes() + struct.pack("<hhhh", 5, 6, 7, 8) + b"\x09")
    _, data = m24.load_dac_capture(path)
    np.testing.assert_array_equal(data, [[1, 2], [3, 4], [5, 6], [7, 8]])


def test_dac_capture_rejects_other_files(tmp_path):
    (tmp_path / "x.wav").write_bytes(b"not a wav file at all")
    with pytest.raises(ValueError, match="not a WAV"):
        m24.load_dac_capture(tmp_path / "x.wav")


def test_ttl_log(tmp_path):
    path = tmp_path / "ttl.txt"
    path.write_text("0 0000 0\n12800 0001 1\n25600 FFFF 1\n")
    log = m24.load_ttl_log(path)
    assert log["index"].tolist() == [0, 12800, 25600]
    assert log["word"].tolist() == [0, 1, 0xFFFF]
    assert log["enabled"].tolist() == [False, True, True]
    path.write_text("0 0000 0\n12800 0001\n")
    with pytest.raises(ValueError, match=":2:"):
        m24.load_ttl_log(path)


@pytest.mark.parametrize("closed", [True, False])
def test_timeline_with_and_without_its_closing_bracket(tmp_path, closed):
    events = [{"name": "recording start", "ph": "i", "ts": 0},
              {"name": "ADC FIFO", "ph": "C", "ts": 1000, "pid": 4194304, "args": {"samples": 640}}]
    text = json.dumps(events)
    (tmp_path / "t.json").write_text(text if closed else text[:-1] + ",\n")
    assert m24.load_timeline(tmp_path / "t.json") == events


def test_report_blocks_per_module(tmp_path):
    path = tmp_path / "report.txt"
    path.write_text("module_open=1\nslot=0\nadc_samples=320000\nmodule_open=0\nslot=5\nname=x=y\n")
    assert m24.load_report(path) == [{"module_open": 1, "slot": 0, "adc_samples": 320000},
                                     {"module_open": 0, "slot": 5, "name": "x=y"}]
