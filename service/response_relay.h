// The response relay: forwards everything the engine writes to the client,
// naming the server in the engine's identification line, reading the
// options the engine declares, and showing the client the most of Threads
// and Hash it could be granted (service/engine_lines.h).
#pragma once

// Thread body; arg from orvane_start_client_thread.
void* engine_instance_response_thread(void* arg);
