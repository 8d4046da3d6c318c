-- Tolvane presence protocol: a dissector that reads each datagram the way the
-- Tolvane server does, quirks included, so that what Wireshark shows is what
-- the server will do with it.
--
-- The server's reading, in short: the text is the datagram's bytes up to the
-- first NUL, at most 256. Its first token must be the tag TOLVANE/1.0. Header
-- lines start at the tag's length plus 2, counted from the start of the text,
-- and every line is taken to end in exactly CR LF. Of each line (cut to 127
-- characters) the name is the first token less its last character, whatever
-- that is; the value is the next token after a run of spaces and colons, cut
-- to 63 characters. The later of two lines with one name wins. A datagram
-- with From-Address, To and Packet-Id is a server's notice, which a server
-- ignores; any other tagged datagram is a client's announcement.
--
-- Install it in Wireshark's global Lua plugin folder (`tshark -G folders`), or
-- load it once: tshark -X lua_script:tolvane.lua ...

local proto = Proto("tolvane", "Tolvane presence protocol")

local TAG = "TOLVANE/1.0"
local MAX_TEXT = 256
local MAX_LINE = 127
local MAX_VALUE = 63
local DEFAULT_PORT = 2427

local command_names = { [1] = "join", [2] = "leave", [4] = "absence" }

local f = {
    kind = ProtoField.string("tolvane.kind", "Kind"),
    command = ProtoField.int32("tolvane.command", "Command", base.DEC, command_names),
    to = ProtoField.string("tolvane.to", "To"),
    from = ProtoField.string("tolvane.from", "From"),
    from_address = ProtoField.string("tolvane.from_address", "From-Address"),
    packet_id = ProtoField.string("tolvane.packet_id", "Packet-Id"),
    received_packet_id = ProtoField.string("tolvane.received_packet_id", "Received-Packet-Id"),
    absence = ProtoField.string("tolvane.absence", "Absence"),
    line = ProtoField.string("tolvane.line", "Header line"),
}
proto.fields = { f.kind, f.command, f.to, f.from, f.from_address, f.packet_id, f.received_packet_id,
                 f.absence, f.line }

local e = {
    no_tag = ProtoExpert.new("tolvane.expert.no_tag", "No protocol tag: the server rejects this datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
    no_nul = ProtoExpert.new("tolvane.expert.no_nul", "No NUL at the end of the datagram",
        expert.group.PROTOCOL, expert.severity.WARN),
    tab = ProtoExpert.new("tolvane.expert.tab", "A tab after the name: only spaces and colons separate, "
        .. "so the server reads an empty value", expert.group.PROTOCOL, expert.severity.WARN),
    lf_only = ProtoExpert.new("tolvane.expert.lf_only", "Line ended by LF alone: the server expects CR LF "
        .. "and loses the next line's first character", expert.group.PROTOCOL, expert.severity.WARN),
    cut_value = ProtoExpert.new("tolvane.expert.cut_value", "Value longer than 63 characters: the server "
        .. "keeps the first 63", expert.group.PROTOCOL, expert.severity.WARN),
    name_case = ProtoExpert.new("tolvane.expert.name_case", "Header name in another case: the server's "
        .. "names are case-sensitive, so it ignores the line", expert.group.PROTOCOL, expert.severity.WARN),
    other_port = ProtoExpert.new("tolvane.expert.other_port", "A server's notice from another port than "
        .. "the service port: not from a server", expert.group.SECURITY, expert.severity.WARN),
}
proto.experts = { e.no_tag, e.no_nul, e.tab, e.lf_only, e.cut_value, e.name_case, e.other_port }

proto.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "The UDP port of the Tolvane service")

-- The header names the server knows, and the field each value goes to.
local headers = {
    ["Command"] = "command",
    ["To"] = "to",
    ["From"] = "from",
    ["Received-Packet-Id"] = "received_packet_id",
    ["Packet-Id"] = "packet_id",
    ["Absence"] = "absence",
    ["From-Address"] = "from_address",
}
local lower_headers = {}
for name in pairs(headers) do
    lower_headers[name:lower()] = name
end

-- The server's white space: space, tab, CR, LF, vertical tab, form feed.
local function is_space(byte)
    return byte == 32 or (byte >= 9 and byte <= 13)
end

-- The first token of text[from..last] (1-based, inclusive): its start and its
-- end, and the position after it. An empty token has start > end.
local function next_token(text, from, last)
    while from <= last and is_space(text:byte(from)) do
        from = from + 1
    end
    local start = from
    while from <= last and not is_space(text:byte(from)) do
        from = from + 1
    end
    return start, from - 1, from
end

-- A Command value as the server reads it: white space, an optional sign, one
-- or more decimal digits accumulated in 32 bits that wrap. nil without digits.
-- Digit by digit, since Lua's numbers are doubles and tonumber would take
-- "0x1F" or "1e3" and saturate out of range.
local function read_command(value)
    local at = 1
    while at <= #value and (value:byte(at) == 32 or (value:byte(at) >= 9 and value:byte(at) <= 13)) do
        at = at + 1
    end
    local negative = value:byte(at) == 45
    if value:byte(at) == 43 or value:byte(at) == 45 then
        at = at + 1
    end
    local magnitude, digits = 0, 0
    while at <= #value and value:byte(at) >= 48 and value:byte(at) <= 57 do
        magnitude = (magnitude * 10 + (value:byte(at) - 48)) % 4294967296
        at = at + 1
        digits = digits + 1
    end
    if digits == 0 then
        return nil
    end
    if negative then
        magnitude = (4294967296 - magnitude) % 4294967296
    end
    if magnitude >= 2147483648 then
        magnitude = magnitude - 4294967296
    end
    return magnitude
end

-- Reads the text as the server does. Returns nil when it has no tag, or a
-- table: for each field name the winning {offset, length} of its value
-- (0-based, in the text), and the header lines with what to say of them.
local function read_text(text)
    local tag_start, tag_end, _ = next_token(text, 1, #text)
    if text:sub(tag_start, tag_end) ~= TAG then
        return nil
    end
    local result = { values = {}, lines = {} }
    -- Counted from the start of the text, whatever white space stood before the tag.
    local position = #TAG + 2 -- 0-based
    while position < #text do
        local first = position + 1 -- 1-based
        local stop = first
        while stop <= #text and text:byte(stop) ~= 13 and text:byte(stop) ~= 10 do
            stop = stop + 1
        end
        local length = stop - first
        if length == 0 then
            break -- the empty line that closes the headers
        end
        local line = { offset = position, length = length, notes = {} }
        if stop <= #text and text:byte(stop) == 10 then
            line.notes[#line.notes + 1] = e.lf_only
        end
        local last = first + math.min(length, MAX_LINE) - 1
        local name_start, name_end, at = next_token(text, first, last)
        if name_start <= name_end then
            -- The token's last character is taken for the colon and dropped unseen.
            local name = text:sub(name_start, name_end - 1)
            local value_start, value_end = at, at - 1
            if at <= last and (text:byte(at) == 58 or text:byte(at) == 32) then
                while at <= last and (text:byte(at) == 58 or text:byte(at) == 32) do
                    at = at + 1
                end
                value_start, value_end = next_token(text, at, last)
                if value_start > value_end then
                    value_start, value_end = at, at - 1
                end
            elseif at <= last and text:byte(at) == 9 then
                line.notes[#line.notes + 1] = e.tab
            end
            local field = headers[name]
            if field then
                local kept = math.min(value_end - value_start + 1, MAX_VALUE)
                if value_end - value_start + 1 > MAX_VALUE then
                    line.notes[#line.notes + 1] = e.cut_value
                end
                result.values[field] = { offset = value_start - 1, length = kept }
                line.field = field
            elseif lower_headers[name:lower()] then
                line.notes[#line.notes + 1] = e.name_case
            end
        end
        result.lines[#result.lines + 1] = line
        position = position + length + 2 -- lines are taken to end in exactly CR LF
    end
    return result
end

-- Text for the summary line, which a terminal shows as it stands: every byte
-- outside printable ASCII as \xhh, and the backslash doubled, the way
-- tolvane-probe shows what it receives. (The tree escapes its own.)
local function escaped(text)
    return (text:gsub("[%z\1-\31\127-\255\\]", function(byte)
        if byte == "\\" then
            return "\\\\"
        end
        return string.format("\\x%02x", byte:byte())
    end))
end

local function value_text(text, place)
    return text:sub(place.offset + 1, place.offset + place.length)
end

function proto.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    local bytes = size > 0 and tvb:raw(0, math.min(size, MAX_TEXT)) or ""
    local nul = bytes:find("\0", 1, true)
    local text = nul and bytes:sub(1, nul - 1) or bytes

    pinfo.cols.protocol = "TOLVANE"
    local subtree = tree:add(proto, tvb(), "Tolvane presence protocol")
    if size == 0 or tvb:raw(size - 1, 1) ~= "\0" then
        subtree:add_proto_expert_info(e.no_nul)
    end

    local reading = read_text(text)
    if reading == nil then
        subtree:add(f.kind, tvb(0, 0), "invalid")
        subtree:add_proto_expert_info(e.no_tag)
        pinfo.cols.info = "invalid: no protocol tag"
        return size
    end

    local values = reading.values
    local notice = values.from_address ~= nil and values.to ~= nil and values.to.length > 0 and
        values.packet_id ~= nil and values.packet_id.length > 0
    local kind = notice and "notice" or "announcement"
    local kind_item = subtree:add(f.kind, tvb(0, 0), kind)
    if notice and pinfo.src_port ~= proto.prefs.port then
        kind_item:add_proto_expert_info(e.other_port)
    end

    for _, line in ipairs(reading.lines) do
        local line_item = subtree:add(f.line, tvb(line.offset, line.length))
        for _, note in ipairs(line.notes) do
            line_item:add_proto_expert_info(note)
        end
    end

    local command
    if values.command then
        command = read_command(value_text(text, values.command))
        if command ~= nil then
            local place = values.command
            subtree:add(f.command, tvb(place.offset, place.length), command)
        end
    end
    for _, field in ipairs({ "to", "from", "from_address", "packet_id", "received_packet_id", "absence" }) do
        local place = values[field]
        if place then
            -- The bytes themselves, one character each, as the server keeps them.
            subtree:add_packet_field(f[field], tvb(place.offset, place.length), ENC_ISO_8859_1)
        end
    end

    local function shown(field)
        return values[field] and escaped(value_text(text, values[field])) or ""
    end
    local what = command_names[command] or (command and ("command " .. command)) or "no command"
    local info
    if notice then
        info = string.format("notice %s %s (%s) to %s, packet %s", what, shown("from"), shown("from_address"),
            shown("to"), shown("packet_id"))
    else
        info = string.format("announcement %s from %s", what, shown("from"))
    end
    if values.absence and values.absence.length > 0 then
        info = info .. ": " .. shown("absence")
    end
    pinfo.cols.info = info
    return size
end

local registered_port
local function register()
    local udp = DissectorTable.get("udp.port")
    if registered_port then
        udp:remove(registered_port, proto)
    end
    registered_port = proto.prefs.port
    udp:add(registered_port, proto)
end

function proto.prefs_changed()
    if registered_port ~= proto.prefs.port then
        register()
    end
end

register()
