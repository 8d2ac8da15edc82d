// Stream socket and TCP events: scatter/gather transfers, send buffer changes
// and readiness reports of stream sockets; messages sent and received on a TCP
// connection. Record structs, their field lists and the descriptors.
//
// Events come in pairs that share one record type (and so one decode, release
// and print); each name still has its own descriptor.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::core {

struct socket_connection {
  uint64_t socket;
  uint64_t ptr;
};
// Same shape as socket_connection; only the first key differs.
struct tcp_connection {
  uint64_t socks_ptr;
  uint64_t ptr;
};
struct io_buffers {
  uint32_t count;  // not checked against the ten slots: every slot is read and printed
  uint64_t sum_bytes;
  uint64_t sizes[10];
};
struct send_buffer_state {
  uint32_t start_offset;
  uint32_t size;
  uint32_t capacity;
};
struct tcp_message {
  uint32_t length;
  uint32_t type;
  uint8_t first_bytes[8];
};
struct socket_transfer {
  socket_connection connection;
  io_buffers buffers;
  uint64_t transferred_bytes;
  uint64_t error;
};
struct send_buffer_change {
  socket_connection connection;
  send_buffer_state before;
  send_buffer_state after;
  int32_t delta_bytes;
};
struct socket_readiness {
  socket_connection connection;
  uint32_t epoll_flags;
  bool8 is_readable;
  bool8 is_writable;
  bool8 has_exception;
};
struct tcp_sent {
  tcp_connection connection;
  tcp_message message;
  uint64_t send_queue_sum_bytes;
};
struct tcp_received {
  tcp_connection connection;
  tcp_message message;
};

constexpr auto fields_of(const socket_connection*) {
  return std::tuple{SV_FIELD(socket_connection, socket), SV_FIELD(socket_connection, ptr)};
}
constexpr auto fields_of(const tcp_connection*) {
  return std::tuple{SV_FIELD(tcp_connection, socks_ptr), SV_FIELD(tcp_connection, ptr)};
}
constexpr auto fields_of(const io_buffers*) {
  return std::tuple{SV_FIELD(io_buffers, count), SV_FIELD(io_buffers, sum_bytes),
                    SV_FIELD(io_buffers, sizes)};
}
constexpr auto fields_of(const send_buffer_state*) {
  return std::tuple{SV_FIELD(send_buffer_state, start_offset), SV_FIELD(send_buffer_state, size),
                    SV_FIELD(send_buffer_state, capacity)};
}
constexpr auto fields_of(const tcp_message*) {
  return std::tuple{SV_FIELD(tcp_message, length), SV_FIELD(tcp_message, type),
                    SV_FIELD(tcp_message, first_bytes)};
}
constexpr auto fields_of(const socket_transfer*) {
  return std::tuple{SV_FIELD(socket_transfer, connection), SV_FIELD(socket_transfer, buffers),
                    SV_FIELD(socket_transfer, transferred_bytes), SV_FIELD(socket_transfer, error)};
}
constexpr auto fields_of(const send_buffer_change*) {
  return std::tuple{SV_FIELD(send_buffer_change, connection), SV_FIELD(send_buffer_change, before),
                    SV_FIELD(send_buffer_change, after), SV_FIELD(send_buffer_change, delta_bytes)};
}
constexpr auto fields_of(const socket_readiness*) {
  return std::tuple{SV_FIELD(socket_readiness, connection), SV_FIELD(socket_readiness, epoll_flags),
                    SV_FIELD(socket_readiness, is_readable), SV_FIELD(socket_readiness, is_writable),
                    SV_FIELD(socket_readiness, has_exception)};
}
constexpr auto fields_of(const tcp_sent*) {
  return std::tuple{SV_FIELD(tcp_sent, connection), SV_FIELD(tcp_sent, message),
                    SV_FIELD(tcp_sent, send_queue_sum_bytes)};
}
constexpr auto fields_of(const tcp_received*) {
  return std::tuple{SV_FIELD(tcp_received, connection), SV_FIELD(tcp_received, message)};
}

static_assert(well_described<socket_transfer, 124>());
static_assert(well_described<send_buffer_change, 44>());
static_assert(well_described<socket_readiness, 23>());
static_assert(well_described<tcp_sent, 40>());
static_assert(well_described<tcp_received, 32>());

// Registration order.
inline constexpr sv_event_descriptor socket_events[] = {
    event<socket_transfer>("/stream_sockets/send_gather"),
    event<socket_transfer>("/stream_sockets/recv_scatter"),
    event<send_buffer_change>("/stream_sockets/nacl_send_buffer_push"),
    event<send_buffer_change>("/stream_sockets/nacl_send_buffer_pop"),
    event<socket_readiness>("/stream_sockets/listening_socket_is_ready"),
    event<socket_readiness>("/stream_sockets/connection_socket_is_ready"),
    event<tcp_sent>("/tcp_network/sent"),
    event<tcp_received>("/tcp_network/received"),
};

}  // namespace sv::events::core
