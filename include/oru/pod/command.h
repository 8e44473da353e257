/* A command: an object whose type lies in the command range. Never built here; it only appears
 * in the signature of a host callback. */
#ifndef ORU_POD_COMMAND_H
#define ORU_POD_COMMAND_H

#include <oru/pod/pod.h>

struct oru_command_body {
	struct oru_pod_object_body body;	/* type: an ORU_TYPE_COMMAND_* id */
};

struct oru_command {
	struct oru_pod pod;
	struct oru_command_body body;
};

static_assert(sizeof(struct oru_command) == 16 && offsetof(struct oru_command, body.body.id) == 12, "command");

#endif /* ORU_POD_COMMAND_H */
