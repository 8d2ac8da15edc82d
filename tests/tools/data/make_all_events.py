#!/usr/bin/env python3
"""Writes all_events.jsonl (a text trace with one event of each of the 39
types) and all_events.expected (the dump lines svtrace must print for it).

The layouts below are written out independently of the C++ catalogues, from
the event tables; the values are chosen to show sign, width and flag faults
(all-ones words, negative numbers, flag bytes of 2, 255 in 8-bit fields).
Run it from this directory; the outputs are committed.
"""
import json
import struct

# Field types: struct code and how the value prints.
TYPES = {
    "u8": "<B", "u16": "<H", "u32": "<I", "u64": "<Q",
    "i32": "<i", "i64": "<q", "b8": "<B", "f64": "<d",
}

MODULE = [("pipeline_ptr", "u64"), ("module_index", "u8")]
RANGE = [("count", "u16"), ("first_timestamp", "u32"), ("last_timestamp", "u32")]
SOCKET = [("socket", "u64"), ("ptr", "u64")]
TCP = [("socks_ptr", "u64"), ("ptr", "u64")]
MESSAGE = [("length", "u32"), ("type", "u32"), ("first_bytes", ("u8", 8))]
MEDIA_TS = [("stream_time_s", "f64"), ("real_time_ms", "u32"), ("corrected_time_ms", "u32")]
TIMING = [(k, "i64") for k in ("current_real_time", "current_stream_time", "max_delay_from_master",
                               "receiver_timer_period", "sink_timing_current_delay",
                               "sink_timing_average_delay", "sink_timing_period")]
FRAMES = [("count_decoded_frames", "u32"), ("oldest_decoded_timestamp", "i64"),
          ("newest_decoded_timestamp", "i64"), ("newest_buffered_timestamp", "i64")]
BUFFERING_HEAD = [("stream_index", "u32"), ("buffering_count_updates", "u32"),
                  ("frozen_real_time", "i64"), ("frozen_stream_time", "i64")]
FRAME = [("pipeline_ptr", "u64"), ("stream_index", "u8"), ("timestamp", "u32")]
COPY = [("src_resource_id", "i32"), ("dst_resource_id", "i32"), ("duration_ms", "u32")]
TRANSFER = [("connection", SOCKET),
            ("buffers", [("count", "u32"), ("sum_bytes", "u64"), ("sizes", ("u64", 10))]),
            ("transferred_bytes", "u64"), ("error", "u64")]
BUFFER_CHANGE = [("connection", SOCKET),
                 ("before", [("start_offset", "u32"), ("size", "u32"), ("capacity", "u32")]),
                 ("after", [("start_offset", "u32"), ("size", "u32"), ("capacity", "u32")]),
                 ("delta_bytes", "i32")]
READINESS = [("connection", SOCKET), ("epoll_flags", "u32"), ("is_readable", "b8"),
             ("is_writable", "b8"), ("has_exception", "b8")]

EVENTS = [
    ("/pipeline/acquired_output", MODULE),
    ("/pipeline/acquire_output_failed", MODULE),
    ("/pipeline/released_output", [("module", MODULE), ("timestamp", "u32")]),
    ("/pipeline/acquired_input", [("module", MODULE), ("frames", RANGE)]),
    ("/pipeline/acquire_input_failed", MODULE),
    ("/pipeline/released_input", [("module", MODULE), ("consumed_frames", RANGE),
                                  ("unconsumed_frames", RANGE)]),
    ("/pipeline/undid_acquire_output", MODULE),
    ("/stream_controller/fragment_received",
     [("stream_index", "u8"), ("packet_id", "u64"), ("timestamp", "u32"), ("fragment_index", "u16"),
      ("count_fragments", "u16"), ("payload_size", "u32")]),
    ("/stream_controller/frame_pushed_into_pipeline", FRAME + [("payload_size", "u32")]),
    ("/stream_controller/frame_consumed_from_pipeline", FRAME),
    ("/stream_controller/frame_dropped_after_decode", FRAME),
    ("/stream_controller/frame_pushed_into_sink", FRAME),
    ("/stream_controller/state_changed", [("old_state", "u32"), ("new_state", "u32")]),
    ("/stream_controller/stream_state_changed",
     [("stream_index", "u8"), ("old_state", "u32"), ("new_state", "u32")]),
    ("/stream_controller/push_av_sync_unbuffered",
     [("decoded_frames_count", "u32"), ("decoded_timestamps", ("i64", 5)), ("need_more_frames", "b8"),
      ("presented_frame_index", "i32"), ("frame_consume_count", "u32"), ("next_push_time", "i64"),
      ("timing", TIMING)]),
    ("/stream_controller/buffering_casting",
     BUFFERING_HEAD + [("need_buffered_time", "i64"), ("min_decoded_frames", "u32"),
                       ("min_decoded_time", "i64"), ("available_frames", FRAMES),
                       ("have_buffred_time", "i64"), ("have_decoded_time", "i64")]),
    ("/stream_controller/buffering_casting_no_decoded_frames", BUFFERING_HEAD),
    ("/stream_controller/released_acquired_stream_frames",
     [("stream_index", "u32"), ("acquired_timestamp", "i64"), ("released_timestamp", "i64"),
      ("acquired_count", "u32"), ("consumed_count", "u32")]),
    ("/stream_sockets/send_gather", TRANSFER),
    ("/stream_sockets/recv_scatter", TRANSFER),
    ("/stream_sockets/nacl_send_buffer_push", BUFFER_CHANGE),
    ("/stream_sockets/nacl_send_buffer_pop", BUFFER_CHANGE),
    ("/stream_sockets/listening_socket_is_ready", READINESS),
    ("/stream_sockets/connection_socket_is_ready", READINESS),
    ("/tcp_network/sent", [("connection", TCP), ("message", MESSAGE), ("send_queue_sum_bytes", "u64")]),
    ("/tcp_network/received", [("connection", TCP), ("message", MESSAGE)]),
    ("/media_track/frame_produced", [("stream_index", "u8"), ("resource_id", "i32"), ("timestamp", MEDIA_TS)]),
    ("/media_track/frame_skipped", [("stream_index", "u8"), ("resource_id", "i32"), ("stream_time_s", "f64")]),
    ("/media_track/frame_failed", [("stream_index", "u8"), ("result", "i32")]),
    ("/media_track/timestamp_fixed",
     [("stream_index", "u8"), ("is_timestamp_jump", "b8"), ("is_computing_desync", "b8"),
      ("count_desync_values", "u16"), ("desync_sum_ns", "u64"), ("desync_correction_ns", "u64"),
      ("elapsed_estimate_ns", "u64"), ("current_frame_timestamp", MEDIA_TS),
      ("previous_frame_timestamp", MEDIA_TS), ("first_frame_timestamp", MEDIA_TS)]),
    ("/stream_flow/on_track_frame", [("stream_index", "u8"), ("result", "i32"), ("resource_id", "i32"),
                                     ("timestamp_ms", "u32")]),
    ("/stream_flow/on_encoder_frame", [("stream_index", "u8"), ("result", "i32"), ("resource_id", "i32")]),
    ("/stream_flow/on_bitstream_buffer", [("stream_index", "u8"), ("result", "i32"), ("buffer_ptr", "u64"),
                                          ("buffer_size", "u32")]),
    ("/stream_flow/encode", [("stream_index", "u8"), ("track_resource_id", "i32"),
                             ("track_timestamp_ms", "u32"), ("encoder_resource_id", "i32")]),
    ("/audio_stream/frame_produced", [("timestamp", "u32"), ("sample_format", "u16"), ("sample_rate", "u16"),
                                      ("samples_per_channel", "u16"), ("count_channels", "u8"),
                                      ("data_size", "u32")]),
    ("/audio_stream/frame_copied", COPY),
    ("/video_stream/frame_produced", [("timestamp", "u32"), ("format", "u32"), ("width", "u16"),
                                      ("height", "u16"), ("data_size", "u32"), ("is_keyframe", "b8")]),
    ("/video_stream/frame_copied", COPY),
    ("/audio_encoder_opus/encoded", [("input_resource_id", "i32"), ("count_samples", "u32"),
                                     ("duration_ms", "u32"), ("output_size", "u32")]),
]


class Values:
    """Deterministic values that cycle through ordinary and boundary cases."""

    def __init__(self):
        self.n = 0

    def next(self, kind):
        self.n += 1
        k = self.n % 5
        if kind == "f64":
            return [2.5, 0.04, 1500000.0, 0.0, 123.456789][k]
        bits = int(kind[1:]) if kind != "b8" else 8
        signed = kind.startswith("i")
        if kind == "b8":
            return [0, 1, 2, 255, 1][k]
        if k == 0:
            return -1 if signed else (1 << bits) - 1   # all ones
        if k == 1:
            return -(self.n * 7) if signed else 0
        return self.n * 37 % (1 << (bits - 1))


def build(fields, values, out_payload_parts):
    """Returns the JSON text of a record; appends (is_array, bytes) in payload order."""
    scalars, arrays, members = [], [], []
    for key, kind in fields:
        if isinstance(kind, list):
            nested = []
            text = build(kind, values, nested)
            scalars.extend(nested)   # a nested record keeps its place
        elif isinstance(kind, tuple):
            elem, n = kind
            items = [values.next(elem) for _ in range(n)]
            arrays.append(b"".join(struct.pack(TYPES[elem], v) for v in items))
            text = "[" + ", ".join(fmt(elem, v) for v in items) + "]"
        else:
            v = values.next(kind)
            scalars.append(struct.pack(TYPES[kind], v))
            text = fmt(kind, v)
        members.append('"%s": %s' % (key, text))
    # within a record, fixed arrays follow every other member in the payload
    out_payload_parts.extend(scalars + arrays)
    return "{" + ", ".join(members) + "}"


def fmt(kind, v):
    return "%g" % v if kind == "f64" else str(v)


def main():
    values = Values()
    trace = ['{"svtrace": 1}']
    expected = []
    ts = 1000
    for index, (name, fields) in enumerate(EVENTS):
        event_id = 100 + 3 * index
        parts = []
        text = build(fields, values, parts)
        payload = b"".join(parts)
        trace.append(json.dumps({"id": event_id, "name": name}))
        trace.append(json.dumps({"id": event_id, "ts": ts, "hex": payload.hex()}))
        expected.append('{"ts": %d, "name": "%s", "data": %s}' % (ts, name, text))
        ts += 1000 + index
    with open("all_events.jsonl", "w") as f:
        f.write("\n".join(trace) + "\n")
    with open("all_events.expected", "w") as f:
        f.write("\n".join(expected) + "\n")


if __name__ == "__main__":
    main()
