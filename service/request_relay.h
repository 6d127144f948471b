// The request relay: forwards what the client sends into the engine's input
// pipe, framed into commands (service/command_framing.h), and notices the
// client leaving.
#pragma once

// Thread body; arg from orvane_start_client_thread.
void* engine_instance_request_thread(void* arg);
