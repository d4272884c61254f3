"""The outbox's Redis store: one hash per message, sorted sets as the queues, every change one Lua script.

Keys, under the prefix `pelloran:outbox`:
    :next      the last id given out (INCR)
    :msg:<id>  a hash with the message's fields (the same names as the SQLite columns)
    :ids       every id, scored by id, for listings
    :due       pending ids, scored by the time they are due
    :leased    claimed ids, scored by the time their lease runs out
    :aside     entries set aside as unreadable: id (or whatever stood in a queue) -> why
    :to:<number>  the ids to that number not yet settled (pending or sending), scored by id
    :reporting the ids sent with part references and not yet finally reported on, scored by the time of sending
Events (pelloran._events), under the same prefix:
    :event:next       the last event id given out (INCR)
    :event:<id>       a hash: name, payload, created
    :events           every event id, scored by id
    :event:routed     receiver -> the last event id that receiver's claims have looked at
    :event:due:<receiver>     the events waiting for that receiver, scored by the time they are due
    :event:tries:<receiver>   event id -> attempts made for that receiver
    :event:claims:<receiver>  event id -> the token of the sender that holds it
Idempotency keys (the gateway's Idempotency-Key), under the same prefix:
    :key:<key>        a hash: fingerprint, answer (once given), made; it expires when it is to be forgotten
A claim moves an id from :due (or, once its lease ran out, from :leased) to :leased inside one script, which Redis
runs with nothing else in between, so no two deliverers ever hold the same message; it passes over a message while
an earlier one to the same number is still unsettled, so one recipient's messages go out in order.
The inbox (pelloran._inbox), under the same prefix:
    :inbox:next       the last inbox id given out (INCR)
    :inbox:<id>       a hash: number, text, received, saved, parts, complete
    :inbox            every inbox id, scored by id
    :part:<reference>:<total>:<number>  the parts kept of a long message: t<n> its text, r<n> when it came,
                      saved when its first part was kept
    :parts            the keys of those, scored by when their first part was kept
A put and a retry publish the id on the channel :put, where waiting deliverers hear it at once.
"""

from __future__ import annotations

import threading
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from types import ModuleType
from typing import Any

from pelloran._outbox_store import (
    CORRUPT,
    DELIVERED,
    FINAL,
    FORMAT,
    GIVEN_UP,
    MASK,
    PENDING,
    SENT,
    STATES,
    UNCERTAIN,
    UNDELIVERED,
    Entry,
    EventClaim,
    Fields,
    KeyHeld,
    StoreError,
    credentials,
    redacted,
)

PREFIX = "pelloran:outbox"
# How many entries a listing reads at a time.
_PAGE = 500

# Every script checks an entry's Redis type and numbers before it touches them: an entry written by someone else
# must give an error for that entry, never an error of the whole script, which would stop every deliverer.
_COMMON = """
local p = ARGV[1]
local function key(id) return p .. ':msg:' .. id end
local function set_aside(index, member, reason)
    redis.call('ZREM', index, member)
    redis.call('ZREM', p .. ':due', member)
    redis.call('ZREM', p .. ':leased', member)
    redis.call('HSET', p .. ':aside', member, reason)
end
local function is_hash(id) return redis.call('TYPE', key(id))['ok'] == 'hash' end
local function recipient(id) return p .. ':to:' .. redis.call('HGET', key(id), 'number') end
"""

# ARGV: prefix, format, the states. One pass over the ids on the server: a scrape asks once, not once an entry.
_COUNTS = """
local known = {}
for i = 3, #ARGV do known[ARGV[i]] = true end
local counts = {}
local function count(state) counts[state] = (counts[state] or 0) + 1 end
local aside = p .. ':aside'
for _, id in ipairs(redis.call('ZRANGE', p .. ':ids', 0, -1)) do
    if redis.call('HEXISTS', aside, id) == 1 then
        count('corrupt')
    elseif is_hash(id) then
        local fields = redis.call('HMGET', key(id), 'format', 'state')
        if fields[1] == ARGV[2] and fields[2] and known[fields[2]] then count(fields[2]) else count('corrupt') end
    elseif redis.call('EXISTS', key(id)) == 1 then
        count('corrupt')
    end
end
for _, member in ipairs(redis.call('HKEYS', aside)) do
    if not redis.call('ZSCORE', p .. ':ids', member) then count('corrupt') end
end
local flat = {}
for state, n in pairs(counts) do
    table.insert(flat, state)
    table.insert(flat, n)
end
return flat
"""

_ADD = """
local id = redis.call('INCR', p .. ':next')
local now = ARGV[5]
redis.call('HSET', key(id), 'format', ARGV[2], 'number', ARGV[3], 'text', ARGV[4], 'state', 'pending',
           'attempts', 0, 'created', now, 'since', now, 'due', now)
redis.call('ZADD', p .. ':ids', id, id)
redis.call('ZADD', p .. ':due', now, id)
redis.call('ZADD', p .. ':to:' .. ARGV[3], id, id)
redis.call('PUBLISH', p .. ':put', id)
return id
"""

# ARGV: prefix, now, lease_until, token, started, ignore_due ('1' or '0'), only ('' for any)
_CLAIM = """
local now, lease_until, token = tonumber(ARGV[2]), ARGV[3], ARGV[4]
local started, ignore_due, only = tonumber(ARGV[5]), ARGV[6] == '1', ARGV[7]

-- What this claim set aside, reported to the deliverer: member, reason, member, reason, ...
local asides = {}
local function aside(index, member, reason)
    set_aside(index, member, reason)
    table.insert(asides, member)
    table.insert(asides, reason)
end

-- Whether an earlier message to the same number is still pending or sending. Ids ahead of it that are settled,
-- dropped or set aside are cleared from the number's set on the way.
local function blocked(member)
    if redis.call('HEXISTS', key(member), 'number') == 0 then return false end
    local queue = recipient(member)
    while true do
        local first = redis.call('ZRANGE', queue, 0, 0)[1]
        if not first or tonumber(first) >= tonumber(member) then return false end
        if is_hash(first) and redis.call('HEXISTS', p .. ':aside', first) == 0 then
            local state = redis.call('HGET', key(first), 'state')
            if state == 'pending' or state == 'sending' then return true end
        end
        redis.call('ZREM', queue, first)
    end
end

-- 'take', 'skip' (claimable later, or not by this pass) or 'aside' (removed from the queue)
local function check(index, member, wanted)
    if not string.match(member, '^[1-9][0-9]*$') then
        aside(index, member, 'its id ' .. string.format('%q', member) .. ' is not a whole number')
        return 'aside'
    end
    local kind = redis.call('TYPE', key(member))['ok']
    if kind == 'none' then
        aside(index, member, 'it is queued but has no entry')
        return 'aside'
    elseif kind ~= 'hash' then
        aside(index, member, 'it is a Redis ' .. kind .. ', not a hash')
        return 'aside'
    end
    local state, tried, attempts = unpack(redis.call('HMGET', key(member), 'state', 'tried', 'attempts'))
    if state ~= wanted then
        aside(index, member, 'it is queued as ' .. wanted .. ' but its state is ' .. tostring(state))
        return 'aside'
    end
    if attempts and not tonumber(attempts) then
        aside(index, member, 'its attempts count is not a number')
        return 'aside'
    end
    if blocked(member) then return 'skip' end
    if tried then
        local t = tonumber(tried)
        if not t then
            aside(index, member, 'its time of last attempt is not a number')
            return 'aside'
        end
        if t >= started then return 'skip' end
    end
    return 'take'
end

local function take(index, member)
    local k = key(member)
    local attempts = tonumber(redis.call('HGET', k, 'attempts') or '0')
    redis.call('ZREM', index, member)
    redis.call('ZADD', p .. ':leased', lease_until, member)
    redis.call('HSET', k, 'state', 'sending', 'claim', token, 'lease', lease_until, 'tried', ARGV[2],
               'attempts', attempts + 1)
    return {member, redis.call('HGETALL', k), asides}
end

local queues = {{p .. ':leased', ARGV[2], 'sending'},
                {p .. ':due', ignore_due and '+inf' or ARGV[2], 'pending'}}
for _, queue in ipairs(queues) do
    local index, upto, wanted = queue[1], queue[2], queue[3]
    if only ~= '' then
        local score = redis.call('ZSCORE', index, only)
        if score and (upto == '+inf' or tonumber(score) <= tonumber(upto)) then
            if check(index, only, wanted) == 'take' then return take(index, only) end
            return {'', {}, asides}
        end
    else
        local offset = 0
        while true do
            local members = redis.call('ZRANGEBYSCORE', index, '-inf', upto, 'LIMIT', offset, 100)
            if #members == 0 then break end
            for _, member in ipairs(members) do
                local verdict = check(index, member, wanted)
                if verdict == 'take' then return take(index, member) end
                if verdict == 'skip' then offset = offset + 1 end
            end
        end
    end
end
return {'', {}, asides}
"""

# ARGV: prefix, id, condition ('claim': held by the token; 'unsent': held by the token, or pending again; 'retryable':
# pending, given up or uncertain), token, due ('' for none), lease ('' for none), then field/value pairs to set, then
# '--', then the fields to delete.
_CHANGE = """
local id, condition, token, due, lease = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6]
if not is_hash(id) then return 0 end
local state, claim = unpack(redis.call('HMGET', key(id), 'state', 'claim'))
if condition == 'claim' then
    if claim ~= token or state ~= 'sending' then return 0 end
elseif condition == 'unsent' then
    if state ~= 'pending' and (claim ~= token or state ~= 'sending') then return 0 end
elseif condition == 'retryable' then
    if state ~= 'pending' and state ~= 'given-up' and state ~= 'uncertain' then return 0 end
end
local i = 7
local set = {}
while ARGV[i] ~= '--' do
    table.insert(set, ARGV[i]); table.insert(set, ARGV[i + 1]); i = i + 2
end
i = i + 1
while ARGV[i] do redis.call('HDEL', key(id), ARGV[i]); i = i + 1 end
if #set > 0 then redis.call('HSET', key(id), unpack(set)) end
redis.call('ZREM', p .. ':due', id)
redis.call('ZREM', p .. ':leased', id)
if due ~= '' then redis.call('ZADD', p .. ':due', due, id) end
if lease ~= '' then redis.call('ZADD', p .. ':leased', lease, id) end
if redis.call('HEXISTS', key(id), 'number') == 1 then
    local now_state = redis.call('HGET', key(id), 'state')
    if now_state == 'pending' or now_state == 'sending' then
        redis.call('ZADD', recipient(id), id, id)
    else
        redis.call('ZREM', recipient(id), id)
    end
end
local sent_at, references = unpack(redis.call('HMGET', key(id), 'sent_at', 'references'))
if redis.call('HGET', key(id), 'state') == 'sent' and references and tonumber(sent_at) then
    redis.call('ZADD', p .. ':reporting', sent_at, id)
else
    redis.call('ZREM', p .. ':reporting', id)
end
if condition == 'retryable' then redis.call('PUBLISH', p .. ':put', id) end
return 1
"""

# ARGV: prefix, id, reports before ('' for none), reports, state, now, TP-ST, error ('' for none)
_REPORT = """
local id = ARGV[2]
if not is_hash(id) then return 0 end
local state, before = unpack(redis.call('HMGET', key(id), 'state', 'reports'))
if state ~= 'sent' or (before or '') ~= ARGV[3] then return 0 end
redis.call('HSET', key(id), 'reports', ARGV[4], 'state', ARGV[5], 'report_status', ARGV[7], 'reported_at', ARGV[6])
if ARGV[5] == 'delivered' then redis.call('HSET', key(id), 'delivered_at', ARGV[6]) end
if ARGV[5] == 'undelivered' then redis.call('HSET', key(id), 'error', ARGV[8], 'kind', 'undelivered') end
if ARGV[5] ~= 'sent' then redis.call('ZREM', p .. ':reporting', id) end
return 1
"""

_SET_ASIDE = """
set_aside(p .. ':leased', ARGV[2], ARGV[3])
return 1
"""

_DROP = """
local id = ARGV[2]
if is_hash(id) and redis.call('HEXISTS', key(id), 'number') == 1 then redis.call('ZREM', recipient(id), id) end
local found = redis.call('ZREM', p .. ':ids', id) + redis.call('HDEL', p .. ':aside', id)
redis.call('ZREM', p .. ':due', id)
redis.call('ZREM', p .. ':leased', id)
redis.call('ZREM', p .. ':reporting', id)
found = found + redis.call('DEL', key(id))
return found
"""

# ARGV: prefix, before, limit, then the final states. The oldest ids are looked at, a few hundred at most per call,
# so that one script never runs long: ids grow with the time of the put, so the entries old enough are among them.
_PRUNE = """
local before, limit = tonumber(ARGV[2]), tonumber(ARGV[3])
local final = {}
for i = 4, #ARGV do final[ARGV[i]] = true end
local removed = 0
for _, id in ipairs(redis.call('ZRANGE', p .. ':ids', 0, limit * 4 - 1)) do
    if removed >= limit then break end
    if is_hash(id) and redis.call('HEXISTS', p .. ':aside', id) == 0 then
        local state, since = unpack(redis.call('HMGET', key(id), 'state', 'since'))
        if state and final[state] and tonumber(since) and tonumber(since) < before then
            redis.call('ZREM', p .. ':ids', id)
            redis.call('ZREM', p .. ':due', id)
            redis.call('ZREM', p .. ':leased', id)
            redis.call('ZREM', p .. ':reporting', id)
            redis.call('DEL', key(id))
            removed = removed + 1
        end
    end
end
return removed
"""

_INBOX_COMMON = """
local p = ARGV[1]
local function incoming(number, text, received, now, parts, complete)
    local id = redis.call('INCR', p .. ':inbox:next')
    redis.call('HSET', p .. ':inbox:' .. id, 'number', number, 'text', text, 'received', received, 'saved', now,
               'parts', parts, 'complete', complete)
    redis.call('ZADD', p .. ':inbox', id, id)
    return id
end
local function parts_key(number, reference, total) return p .. ':part:' .. reference .. ':' .. total .. ':' .. number end
"""

# ARGV: prefix, number, text, received, now, parts, complete ('1' or '0')
_ADD_INCOMING = """
return incoming(ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6], ARGV[7])
"""

# ARGV: prefix, number, reference, total, sequence, text, received, now
_ADD_PART = """
local k = parts_key(ARGV[2], ARGV[3], ARGV[4])
local total = tonumber(ARGV[4])
if redis.call('HSETNX', k, 't' .. ARGV[5], ARGV[6]) == 1 then redis.call('HSET', k, 'r' .. ARGV[5], ARGV[7]) end
if redis.call('HSETNX', k, 'saved', ARGV[8]) == 1 then redis.call('ZADD', p .. ':parts', ARGV[8], k) end
local held = {}
for n = 1, total do
    local text = redis.call('HGET', k, 't' .. n)
    if text then
        table.insert(held, n); table.insert(held, text); table.insert(held, redis.call('HGET', k, 'r' .. n))
    end
end
return held
"""

# ARGV: prefix, number, reference, total, text, received, now, complete ('1' or '0')
_TAKE_PARTS = """
local k = parts_key(ARGV[2], ARGV[3], ARGV[4])
if redis.call('DEL', k) == 0 then return false end
redis.call('ZREM', p .. ':parts', k)
return incoming(ARGV[2], ARGV[5], ARGV[6], ARGV[7], ARGV[4], ARGV[8])
"""

_EVENTS_COMMON = """
local p = ARGV[1]
local function event(id) return p .. ':event:' .. id end
local function per(kind, receiver) return p .. ':event:' .. kind .. ':' .. receiver end
"""

# ARGV: prefix, name, payload, now, forget_before. The oldest events are removed a hundred at most per call: an
# emit stays quick however long no one has emitted, and every emit removes more than it adds.
_ADD_EVENT = """
local forget_before = tonumber(ARGV[5])
local receivers = redis.call('HKEYS', p .. ':event:routed')
for _, old in ipairs(redis.call('ZRANGE', p .. ':events', 0, 99)) do
    local created = nil
    if redis.call('TYPE', event(old))['ok'] == 'hash' then
        created = tonumber(redis.call('HGET', event(old), 'created'))
    end
    if created and created >= forget_before then break end
    redis.call('DEL', event(old))
    redis.call('ZREM', p .. ':events', old)
    for _, receiver in ipairs(receivers) do
        redis.call('ZREM', per('due', receiver), old)
        redis.call('HDEL', per('tries', receiver), old)
        redis.call('HDEL', per('claims', receiver), old)
    end
end
local id = redis.call('INCR', p .. ':event:next')
redis.call('HSET', event(id), 'name', ARGV[2], 'payload', ARGV[3], 'created', ARGV[4])
redis.call('ZADD', p .. ':events', id, id)
return id
"""

# ARGV: prefix, receiver, now, lease_until, token, then the names the receiver is sent. A thousand new events at
# most are looked at per claim, so that one script never runs long; the next claim goes on from there.
_CLAIM_EVENT = """
local receiver, now, lease_until, token = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local wanted = {}
for i = 6, #ARGV do wanted[ARGV[i]] = true end
local due = per('due', receiver)
local routed = tonumber(redis.call('HGET', p .. ':event:routed', receiver) or '0') or 0
local last = routed
for _, id in ipairs(redis.call('ZRANGEBYSCORE', p .. ':events', '(' .. routed, '+inf', 'LIMIT', 0, 1000)) do
    if redis.call('TYPE', event(id))['ok'] == 'hash' and wanted[redis.call('HGET', event(id), 'name') or ''] then
        if not redis.call('ZSCORE', due, id) then redis.call('ZADD', due, now, id) end
    end
    last = math.max(last, tonumber(id) or last)
end
if last > routed then redis.call('HSET', p .. ':event:routed', receiver, last) end
while true do
    local first = redis.call('ZRANGEBYSCORE', due, '-inf', now, 'LIMIT', 0, 1)[1]
    if not first then return false end
    if redis.call('TYPE', event(first))['ok'] == 'hash' then
        local fields = redis.call('HMGET', event(first), 'name', 'payload', 'created')
        if fields[1] and fields[2] and tonumber(fields[3]) then
            local attempts = redis.call('HINCRBY', per('tries', receiver), first, 1)
            redis.call('ZADD', due, lease_until, first)
            redis.call('HSET', per('claims', receiver), first, token)
            return {first, fields[1], fields[2], fields[3], attempts}
        end
    end
    -- Gone (removed with its age) or not an event of ours: nothing to send.
    redis.call('ZREM', due, first)
    redis.call('HDEL', per('tries', receiver), first)
    redis.call('HDEL', per('claims', receiver), first)
end
"""

# ARGV: prefix, receiver, id, token, due ('' when the event is done with).
_FINISH_EVENT = """
local receiver, id = ARGV[2], ARGV[3]
if redis.call('HGET', per('claims', receiver), id) ~= ARGV[4] then return 0 end
redis.call('HDEL', per('claims', receiver), id)
if ARGV[5] == '' then
    redis.call('ZREM', per('due', receiver), id)
    redis.call('HDEL', per('tries', receiver), id)
else
    redis.call('ZADD', per('due', receiver), ARGV[5], id)
end
return 1
"""


# ARGV: prefix, key, fingerprint, now, forget_before, stale_before, seconds to keep it.
_HOLD_KEY = """
local key = ARGV[1] .. ':key:' .. ARGV[2]
local held = redis.call('HMGET', key, 'fingerprint', 'answer', 'made')
local made = tonumber(held[3])
if made and made >= tonumber(ARGV[5]) and (held[2] or made >= tonumber(ARGV[6])) then
    return {held[1], held[2] or ''}
end
redis.call('DEL', key)
redis.call('HSET', key, 'fingerprint', ARGV[3], 'made', ARGV[4])
redis.call('EXPIRE', key, math.max(1, math.ceil(tonumber(ARGV[7]))))
return false
"""

# ARGV: prefix, key, answer, '1' to keep it ('0' lets the key go). Only a key still held is given its answer: one
# that expired meanwhile is not made again, without its fingerprint and its expiry.
_SETTLE_KEY = """
local key = ARGV[1] .. ':key:' .. ARGV[2]
if ARGV[4] == '0' then
    redis.call('DEL', key)
elseif redis.call('EXISTS', key) == 1 then
    redis.call('HSET', key, 'answer', ARGV[3])
end
return 1
"""


def _redis_module() -> ModuleType:
    try:
        import redis
    except ImportError:
        raise StoreError("the Redis store needs the redis package: pip install redis") from None
    return redis


class RedisStore:
    """Messages on a Redis server, shared by every host that reaches it.

    `password` is used when the URL holds none. `url` is the URL as shown to people, its user part masked; the
    password appears in no error this store raises.
    """

    def __init__(self, url: str, prefix: str = PREFIX, password: str | None = None) -> None:
        redis = _redis_module()
        self.url = redacted(url)
        self.prefix = prefix
        # The user part is taken off the URL here and handed to the client on its own: the client's URL parser
        # cannot read a password that holds # ? / [ unencoded, and its errors would show what it took for a host,
        # a port or a path.
        bare, username, in_url = credentials(url)
        password = in_url if in_url is not None else password
        self._secrets = _secrets_of(url, password)
        self._errors = (redis.RedisError,)
        extra = {"username": username} if username is not None else {}
        if password is not None:
            extra["password"] = password
        try:
            self._client = redis.Redis.from_url(
                bare, socket_timeout=30, socket_connect_timeout=10, health_check_interval=30, **extra
            )
            self._client.ping()
        except (redis.RedisError, ValueError) as exc:
            raise StoreError("cannot reach the Redis store %s: %s" % (self.url, self._scrub(exc))) from None
        register = self._client.register_script
        self._add = register(_COMMON + _ADD)
        self._claim = register(_COMMON + _CLAIM)
        self._change = register(_COMMON + _CHANGE)
        self._set_aside = register(_COMMON + _SET_ASIDE)
        self._drop = register(_COMMON + _DROP)
        self._report = register(_COMMON + _REPORT)
        self._add_incoming = register(_INBOX_COMMON + _ADD_INCOMING)
        self._add_part = register(_INBOX_COMMON + _ADD_PART)
        self._take_parts = register(_INBOX_COMMON + _TAKE_PARTS)
        self._counts = register(_COMMON + _COUNTS)
        self._prune = register(_COMMON + _PRUNE)
        self._hold_key = register(_HOLD_KEY)
        self._settle_key = register(_SETTLE_KEY)
        self._add_event = register(_EVENTS_COMMON + _ADD_EVENT)
        self._claim_event = register(_EVENTS_COMMON + _CLAIM_EVENT)
        self._finish_event = register(_EVENTS_COMMON + _FINISH_EVENT)
        # One subscription to the put channel per waiting thread: redis-py's PubSub is not for sharing.
        self._local = threading.local()
        self._subscriptions: list[Any] = []
        self._lock = threading.Lock()

    def _scrub(self, exc: BaseException) -> str:
        text = str(exc)
        for secret in self._secrets:
            text = text.replace(secret, MASK)
        return text

    def _failed(self, exc: BaseException) -> StoreError:
        return StoreError("the Redis store %s failed: %s" % (self.url, self._scrub(exc)))

    def _call(self, script: Any, *args: object) -> Any:
        try:
            return script(args=[self.prefix] + [_argument(arg) for arg in args])
        except self._errors as exc:
            raise self._failed(exc) from None

    def close(self) -> None:
        with self._lock:
            subscriptions, self._subscriptions = self._subscriptions, []
        for subscription in subscriptions:
            try:
                subscription.close()
            except self._errors:
                pass
        self._local = threading.local()
        self._client.close()

    def _key(self, id: object) -> str:
        return "%s:msg:%s" % (self.prefix, id)

    # -- the operations the outbox uses ----------------------------------------------------------------

    def add(self, number: str, text: str, now: float) -> int:
        return int(self._call(self._add, FORMAT, number, text, now))

    def _read(self, id: object) -> Entry | None:
        """The entry's fields as text where they decode (bytes where they do not); why, if it cannot be read."""
        client = self._client
        try:
            aside = client.hget(self.prefix + ":aside", str(id))
            if aside is not None:
                return str(aside.decode("utf-8", "replace"))
            kind = client.type(self._key(id)).decode()
            if kind == "none":
                return None
            if kind != "hash":
                return "it is a Redis %s, not a hash" % kind
            raw = client.hgetall(self._key(id))
        except self._errors as exc:
            raise self._failed(exc) from None
        fields: Fields = {str(_decoded(name)): _decoded(value) for name, value in raw.items()}
        return fields

    def get(self, id: int) -> Entry | None:
        return self._read(id)

    def entries(self) -> list[tuple[int | str, Entry]]:
        try:
            ids = [int(member) for member in self._client.zrange(self.prefix + ":ids", 0, -1)]
            aside = self._client.hkeys(self.prefix + ":aside")
        except self._errors as exc:
            raise self._failed(exc) from None
        listed: list[tuple[int | str, Entry | None]] = [(id, self._read(id)) for id in ids]
        known = {str(id) for id in ids}
        for member in aside:
            name = _id_or_text(member)
            if str(name) not in known:
                listed.append((name, self._read(name)))
        return [(id, fields) for id, fields in listed if fields is not None]

    def newest(self, states: Sequence[str] | None = None) -> Iterator[tuple[int | str, Entry]]:
        wanted = None if states is None or CORRUPT in states else set(states)
        upto = "+inf"
        while True:
            try:
                ids = self._client.zrevrangebyscore(self.prefix + ":ids", upto, "-inf", start=0, num=_PAGE)
                # A page in one round trip: whether each is set aside, its Redis type and its fields.
                pipe = self._client.pipeline(transaction=False)
                for member in ids:
                    pipe.hget(self.prefix + ":aside", member)
                    pipe.type(self._key(_decoded(member)))
                    pipe.hgetall(self._key(_decoded(member)))
                answers = pipe.execute(raise_on_error=False)
            except self._errors as exc:
                raise self._failed(exc) from None
            for index, member in enumerate(ids):
                aside, kind, raw = answers[3 * index : 3 * index + 3]
                entry: Entry
                if aside is not None:
                    entry = str(aside.decode("utf-8", "replace"))
                elif kind.decode() == "none":
                    continue
                elif kind.decode() != "hash":
                    entry = "it is a Redis %s, not a hash" % kind.decode()
                else:
                    entry = {str(_decoded(name)): _decoded(value) for name, value in raw.items()}
                if wanted is not None and not (
                    isinstance(entry, dict) and entry.get("state") in wanted and entry.get("format") == str(FORMAT)
                ):
                    continue
                yield _id_or_text(member), entry
            if len(ids) < _PAGE:
                break
            upto = "(" + ids[-1].decode("ascii", "replace")
        if wanted is not None:
            return
        try:
            aside_only = [
                member
                for member in self._client.hkeys(self.prefix + ":aside")
                if self._client.zscore(self.prefix + ":ids", member) is None
            ]
        except self._errors as exc:
            raise self._failed(exc) from None
        for member in aside_only:
            name = _id_or_text(member)
            fields = self._read(name)
            if fields is not None:
                yield name, fields

    def counts(self) -> dict[str, int]:
        flat = self._call(self._counts, FORMAT, *STATES)
        return {str(_decoded(flat[i])): int(flat[i + 1]) for i in range(0, len(flat), 2)}

    def claim(
        self, *, now: float, lease_until: float, token: str, started: float, ignore_due: bool, only: int | None
    ) -> tuple[tuple[int, Fields] | None, list[tuple[int | str, str]]]:
        result = self._call(
            self._claim, now, lease_until, token, started, "1" if ignore_due else "0", "" if only is None else only
        )
        member, flat, aside = result
        asides = [(_id_or_text(aside[i]), str(_decoded(aside[i + 1]))) for i in range(0, len(aside), 2)]
        if not member:
            return None, asides
        fields: Fields = {str(_decoded(flat[i])): _decoded(flat[i + 1]) for i in range(0, len(flat), 2)}
        return (int(member), fields), asides

    def set_aside(self, id: int, reason: str) -> None:
        self._call(self._set_aside, id, reason)

    def _change_entry(
        self,
        id: int,
        condition: str,
        token: str,
        *,
        due: float | None = None,
        lease: float | None = None,
        set: Sequence[tuple[str, object]] = (),
        delete: Sequence[str] = (),
    ) -> bool:
        pairs = [item for pair in set for item in pair]
        return bool(
            self._call(
                self._change,
                id,
                condition,
                token,
                "" if due is None else due,
                "" if lease is None else lease,
                *pairs,
                "--",
                *delete,
            )
            == 1
        )

    def renew(self, id: int, token: str, lease_until: float) -> bool:
        return self._change_entry(id, "claim", token, lease=lease_until, set=[("lease", lease_until)])

    def finish(
        self,
        id: int,
        token: str,
        state: str,
        now: float,
        *,
        status: str | None = None,
        error: str | None = None,
        kind: str | None = None,
        due: float | None = None,
        sent: bool = False,
        references: str | None = None,
    ) -> bool:
        assert state in (PENDING, SENT, GIVEN_UP, UNCERTAIN)
        set: list[tuple[str, object]] = [("state", state)]
        delete = ["claim", "lease", "due"]
        if due is not None:
            set.append(("due", due))
            delete.remove("due")
        for name, value in (("status", status), ("error", error), ("kind", kind)):
            if value is not None:
                set.append((name, value))
            elif name != "status":
                delete.append(name)
        if sent:
            set.append(("sent_at", now))
        if references is not None:
            set.append(("references", references))
        return self._change_entry(id, "unsent" if sent else "claim", token, due=due, set=set, delete=delete)

    def release(self, id: int, token: str, now: float, attempts: int) -> bool:
        return self._change_entry(
            id,
            "claim",
            token,
            due=now,
            set=[("state", PENDING), ("due", now), ("attempts", attempts)],
            delete=["claim", "lease", "tried"],
        )

    def retry(self, id: int, now: float) -> bool:
        return self._change_entry(
            id,
            "retryable",
            "",
            due=now,
            set=[("state", PENDING), ("due", now), ("since", now), ("attempts", 0)],
            delete=["claim", "lease", "tried"],
        )

    def drop(self, id: int) -> bool:
        return bool(self._call(self._drop, id) > 0)

    def prune(self, before: float, limit: int) -> int:
        return int(self._call(self._prune, before, limit, *FINAL))

    def writable(self) -> str | None:
        # A write the server must accept as it accepts a put: it refuses it as it would refuse one (MISCONF when it
        # cannot save to its disk, OOM at its memory limit, READONLY on a replica). The key lasts a minute.
        try:
            self._client.set(self.prefix + ":writable", "1", px=60_000)
        except self._errors as exc:
            return "the Redis store %s refuses writes: %s" % (self.url, self._scrub(exc))
        return None

    def next_due(self) -> float | None:
        try:
            firsts = [self._client.zrange(self.prefix + name, 0, 0, withscores=True) for name in (":due", ":leased")]
        except self._errors as exc:
            raise self._failed(exc) from None
        times = [float(first[0][1]) for first in firsts if first]
        return min(times) if times else None

    # -- status reports -----------------------------------------------------------------------------------

    def awaiting_reports(self, since: float) -> list[tuple[int, Fields]]:
        try:
            ids = self._client.zrangebyscore(self.prefix + ":reporting", since, "+inf")
        except self._errors as exc:
            raise self._failed(exc) from None
        found: list[tuple[int, Fields]] = []
        for member in ids:
            id = _id_or_text(member)
            fields = self._read(id) if isinstance(id, int) else None
            if isinstance(id, int) and isinstance(fields, dict) and fields.get("state") == SENT:
                found.append((id, fields))
        return found

    def record_report(
        self,
        id: int,
        before: str | None,
        reports: str,
        state: str,
        now: float,
        *,
        status: int,
        error: str | None,
    ) -> bool:
        assert state in (SENT, DELIVERED, UNDELIVERED)
        return bool(self._call(self._report, id, before or "", reports, state, now, status, error or "") == 1)

    # -- the inbox -----------------------------------------------------------------------------------------

    def add_incoming(self, number: str, text: str, received: float, now: float, parts: int, complete: bool) -> int:
        return int(self._call(self._add_incoming, number, text, received, now, parts, "1" if complete else "0"))

    def add_part(
        self, number: str, reference: int, total: int, sequence: int, text: str, received: float, now: float
    ) -> list[tuple[int, str, float]]:
        flat = self._call(self._add_part, number, reference, total, sequence, text, received, now)
        return [(int(flat[i]), str(_decoded(flat[i + 1])), float(flat[i + 2])) for i in range(0, len(flat), 3)]

    def take_parts(
        self, number: str, reference: int, total: int, text: str, received: float, now: float, complete: bool
    ) -> int | None:
        id = self._call(self._take_parts, number, reference, total, text, received, now, "1" if complete else "0")
        return None if id is None else int(id)

    def stale_parts(self, before: float) -> list[tuple[str, int, int, list[tuple[int, str, float]]]]:
        head = self.prefix + ":part:"
        found = []
        try:
            for key in self._client.zrangebyscore(self.prefix + ":parts", "-inf", "(%r" % before):
                reference, total, number = key.decode("utf-8", "replace")[len(head) :].split(":", 2)
                raw = {str(_decoded(k)): _decoded(v) for k, v in self._client.hgetall(key).items()}
                parts = [
                    (n, str(raw["t%d" % n]), float(str(raw.get("r%d" % n) or 0)))
                    for n in range(1, int(total) + 1)
                    if "t%d" % n in raw
                ]
                found.append((number, int(reference), int(total), parts))
        except self._errors as exc:
            raise self._failed(exc) from None
        return found

    def incoming(self, since: int, limit: int | None) -> list[tuple[int, Fields]]:
        try:
            ids = self._client.zrangebyscore(
                self.prefix + ":inbox", "(%d" % since, "+inf", start=0, num=-1 if limit is None else limit
            )
            found: list[tuple[int, Fields]] = []
            for member in ids:
                raw = self._client.hgetall("%s:inbox:%s" % (self.prefix, member.decode()))
                found.append((int(member), {str(_decoded(k)): _decoded(v) for k, v in raw.items()}))
        except self._errors as exc:
            raise self._failed(exc) from None
        return found

    def incoming_count(self) -> int:
        try:
            return int(self._client.zcard(self.prefix + ":inbox"))
        except self._errors as exc:
            raise self._failed(exc) from None

    # -- events -------------------------------------------------------------------------------------------

    def hold_key(
        self, key: str, fingerprint: str, now: float, forget_before: float, stale_before: float
    ) -> KeyHeld | None:
        held = self._call(self._hold_key, key, fingerprint, now, forget_before, stale_before, now - forget_before)
        if not held:
            return None
        answer = _decoded(held[1])
        return str(_decoded(held[0])), str(answer) if answer else None

    def settle_key(self, key: str, answer: str | None) -> None:
        self._call(self._settle_key, key, "" if answer is None else answer, "0" if answer is None else "1")

    def add_event(self, name: str, payload: str, now: float, forget_before: float) -> int:
        return int(self._call(self._add_event, name, payload, now, forget_before))

    def claim_event(
        self, receiver: str, names: Sequence[str], *, now: float, lease_until: float, token: str
    ) -> EventClaim | None:
        found = self._call(self._claim_event, receiver, now, lease_until, token, *names)
        if not found:
            return None
        id, name, payload, created, attempts = found
        return int(id), str(_decoded(name)), str(_decoded(payload)), float(created), int(attempts)

    def finish_event(self, receiver: str, id: int, token: str, due: float | None) -> bool:
        return bool(self._call(self._finish_event, receiver, id, token, "" if due is None else due) == 1)

    def next_event_due(self, receiver: str) -> float | None:
        try:
            first = self._client.zrange("%s:event:due:%s" % (self.prefix, receiver), 0, 0, withscores=True)
        except self._errors as exc:
            raise self._failed(exc) from None
        return float(first[0][1]) if first else None

    def wait_for_change(self, timeout: float) -> bool:
        subscription = getattr(self._local, "subscription", None)
        try:
            if subscription is None:
                # Subscribed from here on: a put made while this thread claims or sends waits in the socket and
                # is heard at the next call. What came before the subscription, the caller looks for itself.
                subscription = self._client.pubsub(ignore_subscribe_messages=True)
                subscription.subscribe(self.prefix + ":put")
                self._local.subscription = subscription
                with self._lock:
                    self._subscriptions.append(subscription)
                return True
            deadline = time.monotonic() + timeout
            while True:
                if subscription.get_message(timeout=max(0.0, deadline - time.monotonic())) is not None:
                    # Several puts at once wake once: the rest are read now, not one wake each.
                    while subscription.get_message(timeout=0.0) is not None:
                        pass
                    return True
                if time.monotonic() >= deadline:
                    return False
        except self._errors as exc:
            raise self._failed(exc) from None


def _secrets_of(url: str, password: str | None) -> list[str]:
    """The password in every form an error text could show it: as handed to the client, and as written in the URL."""
    found = [password] if password else []
    user = url.partition("://")[2].rpartition("@")[0]
    written = [user.partition(":")[2]]
    query = credentials(url)[0].partition("?")[2]
    written += [part[len("password=") :] for part in query.split("&") if part.lower().startswith("password=")]
    for text in written:
        if text:
            found += [text, urllib.parse.unquote(text)]
    # The longest first, so that a password holding another is masked whole.
    return sorted(set(found), key=len, reverse=True)


def _argument(value: object) -> object:
    # Times go over as repr() of the float, so they come back exactly.
    if isinstance(value, float):
        return repr(value)
    return value


def _id_or_text(value: bytes) -> int | str:
    text = value.decode("utf-8", "replace")
    return int(text) if text.isdigit() else text


def _decoded(value: bytes) -> str | bytes:
    try:
        return value.decode("utf-8")
    except UnicodeDecodeError:
        return value
