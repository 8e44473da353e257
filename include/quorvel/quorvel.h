/* The host interface a module compiles against. */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <quorvel/context.h>
#include <quorvel/core.h>
#include <quorvel/defs.h>
#include <quorvel/impl-module.h>
#include <quorvel/log.h>
#include <quorvel/properties.h>
#include <quorvel/proxy.h>
#include <quorvel/stream.h>

#endif /* QUORVEL_QUORVEL_H */
