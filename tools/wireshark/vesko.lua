-- Wireshark and tshark dissectors for the terminal's protocols:
--   vesko_bus     the local message bus, UDP 9800 to 9861 on 127.0.0.1
--   vesko_server  the building-server protocol, UDP 8300
--   vesko_elev    the elevator commands inside a server record of command 171
--   vesko_bridge  the UART bridge, UDP 10060 (to the RS485 bus), 10061 and 10062 (from it)
--   vesko_mcu     the MCU serial frames, both variants
--   vesko_rs485   the RS485 bus: slave IO boards, extended-IO units, lock board
--   vesko_capture the simulator's capture records (link type USER0): a small header
--                 naming the port and direction, then an Ethernet frame, MCU line bytes
--                 or RS485 bus bytes
--
--   tshark -X lua_script:tools/wireshark/vesko.lua -r session.pcap -V
--
-- Every dissector reads only bytes it has checked are there: what does not fit its
-- protocol is marked with an expert item, never raised as an error.

local function hexbytes(tvb, from, n)
    local out = {}
    for i = 0, n - 1 do
        out[#out + 1] = string.format("%02X", tvb(from + i, 1):uint())
    end
    return table.concat(out, " ")
end

-- "1 byte begins" or "3 bytes begin".
local function bytes_begin(n)
    return n == 1 and "1 byte begins" or (n .. " bytes begin")
end

local function xor_of(tvb, from, n)
    local x = 0
    for i = 0, n - 1 do
        x = bit.bxor(x, tvb(from + i, 1):uint())
    end
    return x
end

local function sum_of(tvb, from, n)
    local s = 0
    for i = 0, n - 1 do
        s = s + tvb(from + i, 1):uint()
    end
    return s
end

-- A text field of fixed size: the bytes up to the first NUL.
local function fixed_text(tvb, from, n)
    local s = tvb(from, n):raw()
    local nul = s:find("\0", 1, true)
    if nul then
        s = s:sub(1, nul - 1)
    end
    return s
end

------------------------------------------------------------------------------------
-- Message bus

local BUS_ENDPOINTS = {
    [9800] = "/talk", [9801] = "/ui", [9802] = "/monitor", [9803] = "/upgrade", [9804] = "/control",
    [9805] = "/media", [9830] = "/security", [9831] = "/smart", [9832] = "/apps", [9833] = "/settings",
    [9850] = "/exApp", [9860] = "/wx", [9861] = "/face",
}
local BUS_PORTS = "9800-9805,9830-9833,9850,9860-9861"
local BUS_SEPARATOR = "\r\n\r\n"

local p_bus = Proto("vesko_bus", "Vesko message bus")
local bf = {
    kind = ProtoField.string("vesko_bus.kind", "Kind"),
    endpoint = ProtoField.string("vesko_bus.endpoint", "Endpoint"),
    method = ProtoField.string("vesko_bus.method", "Method"),
    path = ProtoField.string("vesko_bus.path", "Path"),
    version = ProtoField.string("vesko_bus.version", "Version"),
    code = ProtoField.uint32("vesko_bus.code", "Code"),
    reason = ProtoField.string("vesko_bus.reason", "Reason"),
    body = ProtoField.string("vesko_bus.body", "Body"),
    key = ProtoField.string("vesko_bus.key", "Key"),
    value = ProtoField.string("vesko_bus.value", "Value"),
}
p_bus.fields = bf
local be = {
    head = ProtoExpert.new("vesko_bus.bad_head", "Not a bus request or answer", expert.group.MALFORMED,
        expert.severity.ERROR),
    method = ProtoExpert.new("vesko_bus.not_post", "Method is not POST: the endpoint drops it",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_blank = ProtoExpert.new("vesko_bus.no_blank_line", "No blank line: the body is null",
        expert.group.PROTOCOL, expert.severity.WARN),
    xml = ProtoExpert.new("vesko_bus.bad_xml", "Body is not well-formed XML", expert.group.MALFORMED,
        expert.severity.ERROR),
    root = ProtoExpert.new("vesko_bus.root", "Body's root element is not params", expert.group.PROTOCOL,
        expert.severity.NOTE),
    path = ProtoExpert.new("vesko_bus.long_path", "Path is longer than 127 characters", expert.group.PROTOCOL,
        expert.severity.WARN),
}
p_bus.experts = { be.head, be.method, be.no_blank, be.xml, be.root, be.path }

local function xml_unescape(s)
    s = s:gsub("&lt;", "<"):gsub("&gt;", ">"):gsub("&quot;", "\""):gsub("&apos;", "'")
    return (s:gsub("&amp;", "&"))
end

-- The leaf elements of an XML document as {path, text}, and why it is not
-- well-formed (nil when it is). Declarations and comments are skipped.
local function xml_leaves(s)
    local leaves, stack, pos, root = {}, {}, 1, nil
    while pos <= #s do
        local lt = s:find("<", pos, true)
        local text = s:sub(pos, (lt or #s + 1) - 1)
        if #stack == 0 and text:find("%S") then
            return leaves, "text outside the root element", root
        end
        if not lt then
            break
        end
        if s:sub(lt, lt + 3) == "<!--" then
            local close = s:find("-->", lt + 4, true)
            if not close then
                return leaves, "unterminated comment", root
            end
            pos = close + 3
        else
            local gt = s:find(">", lt + 1, true)
            if not gt then
                return leaves, "unterminated tag", root
            end
            local tag = s:sub(lt + 1, gt - 1)
            local first = tag:sub(1, 1)
            if first == "?" or first == "!" then
                -- a declaration: nothing to show
            elseif first == "/" then
                local name = tag:match("^/([^%s]+)%s*$")
                local top = stack[#stack]
                if not top or top.name ~= name then
                    return leaves, "</" .. (name or "") .. "> closes no open element", root
                end
                if not top.children then
                    leaves[#leaves + 1] = { top.path, xml_unescape(text) }
                end
                stack[#stack] = nil
            else
                local name = tag:match("^([^%s/]+)")
                if not name then
                    return leaves, "a tag without a name", root
                end
                if #stack == 0 then
                    if root then
                        return leaves, "a second root element <" .. name .. ">", root
                    end
                    root = name
                else
                    stack[#stack].children = true
                end
                local path = (stack[#stack] and stack[#stack].path or "") .. "/" .. name
                if tag:sub(-1) == "/" then
                    leaves[#leaves + 1] = { path, "" }
                else
                    stack[#stack + 1] = { name = name, path = path }
                end
            end
            pos = gt + 1
        end
    end
    if #stack > 0 then
        return leaves, "<" .. stack[#stack].name .. "> is not closed", root
    end
    return leaves, nil, root
end

local function bus_body(tvb, tree, from)
    local n = tvb:len() - from
    if n <= 0 then
        return ""
    end
    local body = tvb(from, n):raw()
    local item = tree:add(bf.body, tvb(from, n), body)
    if not body:find("%S") then
        return ""
    end
    local leaves, err, root = xml_leaves(body)
    local shown = {}
    for _, l in ipairs(leaves) do
        local sub = item:add(bf.key, tvb(from, n), l[1])
        sub:add(bf.value, tvb(from, n), l[2])
        local key = l[1]:gsub("^/params/", "")
        shown[#shown + 1] = key .. "=" .. l[2]
    end
    if err then
        item:add_proto_expert_info(be.xml, "Body is not well-formed XML: " .. err)
    elseif root ~= "params" then
        item:add_proto_expert_info(be.root)
    end
    return table.concat(shown, " ")
end

function p_bus.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then
        return 0
    end
    pinfo.cols.protocol:set("VESKO-BUS")
    local text = tvb():raw()
    local sep = text:find(BUS_SEPARATOR, 1, true)
    local head = sep and text:sub(1, sep - 1) or text
    local t = tree:add(p_bus, tvb())
    local head_range = tvb(0, #head > 0 and #head or n)
    local w1, w2, w3 = head:match("^(%S+) (%S+) (%S+)$")
    local info
    if w1 == "MSG/1.0" and w2:match("^%d+$") and #w2 <= 9 then
        t:add(bf.kind, head_range, "answer")
        t:add(bf.endpoint, head_range, BUS_ENDPOINTS[pinfo.src_port] or "?")
        t:add(bf.version, head_range, w1)
        t:add(bf.code, head_range, tonumber(w2))
        t:add(bf.reason, head_range, w3)
        info = w2 .. " " .. w3
    elseif w1 and w3 == "MSG/1.0" then
        t:add(bf.kind, head_range, "request")
        t:add(bf.endpoint, head_range, BUS_ENDPOINTS[pinfo.dst_port] or "?")
        local m = t:add(bf.method, head_range, w1)
        local p = t:add(bf.path, head_range, w2)
        t:add(bf.version, head_range, w3)
        if w1 ~= "POST" then
            m:add_proto_expert_info(be.method)
        end
        if #w2 > 127 then
            p:add_proto_expert_info(be.path)
        end
        info = w1 .. " " .. w2
    else
        t:add_proto_expert_info(be.head, "Not a bus request or answer: " ..
            (#head > 40 and head:sub(1, 40) .. "..." or head):gsub("[%c]", "."))
        pinfo.cols.info:set("malformed")
        return n
    end
    if not sep then
        t:add_proto_expert_info(be.no_blank)
    else
        local keys = bus_body(tvb, t, sep + 3)
        if keys ~= "" then
            info = info .. " " .. keys
        end
    end
    pinfo.cols.info:set(info)
    return n
end

DissectorTable.get("udp.port"):add(BUS_PORTS, p_bus)

------------------------------------------------------------------------------------
-- Building server and elevator commands

local SERVER_PORT = 8300
local HEAD = 28
local CMD_NAMES = {
    [1] = "alarm raised", [2] = "alarm cancelled", [3] = "text message", [4] = "heartbeat",
    [54] = "cards to add", [55] = "card list", [56] = "card presented", [57] = "cards to remove",
    [66] = "call log", [155] = "address query", [171] = "elevator command",
}
local TYPE_NAMES = { [1] = "request", [2] = "answer" }

local p_server = Proto("vesko_server", "Vesko building-server protocol")
local sf = {
    cid = ProtoField.string("vesko_server.cid", "Cid"),
    cmd = ProtoField.uint8("vesko_server.cmd", "Command", base.DEC, CMD_NAMES),
    type = ProtoField.uint8("vesko_server.type", "Type", base.DEC, TYPE_NAMES),
    host = ProtoField.string("vesko_server.host", "Host"),
    mac = ProtoField.ether("vesko_server.mac", "MAC"),
    defence = ProtoField.uint8("vesko_server.defence", "Defence"),
    sp = ProtoField.uint8("vesko_server.sp", "Sp"),
    modules = ProtoField.uint8("vesko_server.modules", "Modules"),
    inputs = ProtoField.uint16("vesko_server.inputs", "Alarm inputs", base.HEX),
    info = ProtoField.bytes("vesko_server.info", "Info", base.SPACE),
    zone = ProtoField.uint8("vesko_server.zone", "Zone state"),
    timeout = ProtoField.uint16("vesko_server.timeout", "Heartbeat interval (s)"),
    date = ProtoField.string("vesko_server.date", "Date"),
    weather = ProtoField.int8("vesko_server.weather", "Weather"),
    msg_type = ProtoField.uint16("vesko_server.msg.type", "Message type"),
    seq = ProtoField.uint32("vesko_server.seq", "Sequence"),
    msg_length = ProtoField.uint16("vesko_server.msg.length", "Text length"),
    text = ProtoField.string("vesko_server.msg.text", "Text"),
    total = ProtoField.uint32("vesko_server.cards.total", "Cards in the list"),
    total_card = ProtoField.uint32("vesko_server.cards.in_packet", "Cards in this packet"),
    max = ProtoField.uint32("vesko_server.cards.pages", "Pages"),
    idx = ProtoField.uint32("vesko_server.cards.page", "Page"),
    card = ProtoField.uint32("vesko_server.card", "Card"),
    room = ProtoField.string("vesko_server.room", "Room"),
    log_count = ProtoField.uint16("vesko_server.cards.logged", "Entries"),
    mode = ProtoField.uint8("vesko_server.call.mode", "Mode"),
    from = ProtoField.string("vesko_server.call.from", "From"),
    from_ip = ProtoField.ipv4("vesko_server.call.from_ip", "From address"),
    to = ProtoField.string("vesko_server.call.to", "To"),
    to_ip = ProtoField.ipv4("vesko_server.call.to_ip", "To address"),
    h_addr = ProtoField.ipv4("vesko_server.query.h_addr", "Terminal address"),
    q_to = ProtoField.string("vesko_server.query.to", "Asked for"),
    t_addr = ProtoField.ipv4("vesko_server.query.t_addr", "Target address"),
    ips = ProtoField.uint8("vesko_server.query.ips", "Entries"),
    q_name = ProtoField.string("vesko_server.query.name", "Name"),
    q_addr = ProtoField.ipv4("vesko_server.query.addr", "Address"),
}
p_server.fields = sf
local se = {
    short = ProtoExpert.new("vesko_server.short", "Datagram is shorter than its record", expert.group.MALFORMED,
        expert.severity.ERROR),
    cid = ProtoExpert.new("vesko_server.bad_cid", "Cid is not XXXCID", expert.group.MALFORMED,
        expert.severity.ERROR),
    type = ProtoExpert.new("vesko_server.bad_type", "Type is neither request nor answer", expert.group.PROTOCOL,
        expert.severity.WARN),
    cmd = ProtoExpert.new("vesko_server.unknown_cmd", "Unknown command: the terminal only echoes it",
        expert.group.PROTOCOL, expert.severity.NOTE),
    count = ProtoExpert.new("vesko_server.bad_count", "Count exceeds the record's entries",
        expert.group.MALFORMED, expert.severity.ERROR),
}
p_server.experts = { se.short, se.cid, se.type, se.cmd, se.count }

local p_elev = Proto("vesko_elev", "Vesko elevator command")
local FUNCTION_NAMES = { [2] = "appoint", [3] = "permit" }
local LEADS = { [2] = 0xA2, [3] = 0xA1 }
local ef = {
    factory = ProtoField.uint8("vesko_elev.factory", "Factory"),
    func = ProtoField.uint8("vesko_elev.function", "Function", base.DEC, FUNCTION_NAMES),
    lead = ProtoField.uint8("vesko_elev.lead", "Lead", base.HEX),
    mark = ProtoField.uint8("vesko_elev.mark", "Mark", base.HEX),
    elevator = ProtoField.uint8("vesko_elev.elevator", "Elevator (from 0)"),
    floor = ProtoField.uint8("vesko_elev.floor", "Floor"),
    direction = ProtoField.uint8("vesko_elev.direction", "Direction"),
    floor_bcd = ProtoField.uint8("vesko_elev.floor_bcd", "Floor (BCD)"),
    family_bcd = ProtoField.uint8("vesko_elev.family", "Family (BCD)"),
    check = ProtoField.uint8("vesko_elev.check", "Check", base.HEX),
    data = ProtoField.bytes("vesko_elev.data", "Data", base.SPACE),
}
p_elev.fields = ef
local ee = {
    check = ProtoExpert.new("vesko_elev.bad_check", "Check byte does not match", expert.group.CHECKSUM,
        expert.severity.ERROR),
    func = ProtoExpert.new("vesko_elev.bad_function", "Unknown function", expert.group.PROTOCOL,
        expert.severity.WARN),
    bcd = ProtoExpert.new("vesko_elev.bad_bcd", "Not two BCD digits", expert.group.MALFORMED,
        expert.severity.WARN),
    mark = ProtoExpert.new("vesko_elev.bad_mark", "Fixed byte has another value", expert.group.MALFORMED,
        expert.severity.WARN),
}
p_elev.experts = { ee.check, ee.func, ee.bcd, ee.mark }

local function date_text(tvb, at)
    return string.format("%04d-%02d-%02d %02d:%02d:%02d", tvb(at, 2):uint(), tvb(at + 2, 1):uint(),
        tvb(at + 3, 1):uint(), tvb(at + 4, 1):uint(), tvb(at + 5, 1):uint(), tvb(at + 6, 1):uint())
end

local function bcd_item(tree, field, r)
    local b = r:uint()
    local hi, lo = bit.rshift(b, 4), bit.band(b, 0x0F)
    local item = tree:add(field, r, hi * 10 + lo)
    if hi > 9 or lo > 9 then
        item:add_proto_expert_info(ee.bcd)
    end
end

local function dissect_elevator(tvb, tree, pinfo)
    local t = tree:add(p_elev, tvb(HEAD, 34))
    t:add(ef.factory, tvb(28, 1))
    local fn = tvb(29, 1):uint()
    local fitem = t:add(ef.func, tvb(29, 1))
    local d = 30
    t:add(ef.data, tvb(d, 8))
    t:add(ef.lead, tvb(d, 1))
    if fn == 3 then
        local m = t:add(ef.mark, tvb(d + 1, 1))
        if tvb(d + 1, 1):uint() ~= 0x55 then
            m:add_proto_expert_info(ee.mark)
        end
        t:add(ef.floor, tvb(d + 2, 1))
    elseif fn == 2 then
        local e = tvb(d + 1, 1):uint()
        t:add(ef.elevator, tvb(d + 1, 1), e > 0 and e - 1 or 0)
        t:add(ef.direction, tvb(d + 2, 1))
    else
        fitem:add_proto_expert_info(ee.func)
    end
    for _, at in ipairs({ d + 3, d + 4 }) do
        local want = at == d + 3 and 0x4F or 0xFF
        local m = t:add(ef.mark, tvb(at, 1))
        if tvb(at, 1):uint() ~= want then
            m:add_proto_expert_info(ee.mark)
        end
    end
    bcd_item(t, ef.floor_bcd, tvb(d + 5, 1))
    bcd_item(t, ef.family_bcd, tvb(d + 6, 1))
    local c = t:add(ef.check, tvb(d + 7, 1))
    local lead = LEADS[fn] or tvb(d, 1):uint()
    if bit.bxor(bit.band(sum_of(tvb, d, 7), 0xFF), lead) ~= tvb(d + 7, 1):uint() then
        c:add_proto_expert_info(ee.check)
    end
    pinfo.cols.info:append(", " .. (FUNCTION_NAMES[fn] or ("function " .. fn)))
end

-- Each record's size and its fields, by command and type.
local function record_size(cmd, typ)
    if cmd == 1 then return 41 end
    if cmd == 2 then return 30 end
    if cmd == 3 then return 36 end
    if cmd == 4 then return typ == 2 and 40 or 116 end
    if cmd == 54 or cmd == 57 or (cmd == 55 and typ == 2) then return 48 end
    if cmd == 56 then return 30 end
    if cmd == 66 then return 57 end
    if cmd == 155 then return typ == 2 and 225 or 56 end
    if cmd == 171 then return 62 end
    return HEAD
end

local function dissect_record(tvb, t, pinfo, cmd, typ, n)
    if cmd == 1 then
        t:add(sf.mac, tvb(28, 6))
        t:add(sf.defence, tvb(34, 1))
        t:add(sf.sp, tvb(35, 1))
        t:add(sf.modules, tvb(36, 1))
        t:add(sf.info, tvb(37, 4))
        t:add(sf.inputs, tvb(37, 2), tvb(37, 1):uint() + 256 * tvb(38, 1):uint())
    elseif cmd == 2 then
        t:add(sf.defence, tvb(28, 1))
        t:add(sf.modules, tvb(29, 1))
    elseif cmd == 3 then
        t:add_le(sf.msg_type, tvb(28, 2))
        t:add_le(sf.seq, tvb(30, 4))
        local len = tvb(34, 2):le_uint()
        local li = t:add_le(sf.msg_length, tvb(34, 2))
        local fit = math.min(len, 200, n - 36)
        if fit < len then
            li:add_proto_expert_info(se.count, "Text length " .. len .. " runs past the " ..
                (len > 200 and "200-byte text field" or "datagram"))
        end
        if fit > 0 then
            t:add(sf.text, tvb(36, fit), tvb(36, fit):raw())
            pinfo.cols.info:append(": \"" .. tvb(36, fit):raw():gsub("%c", ".") .. "\"")
        end
    elseif cmd == 4 and typ == 2 then
        t:add_le(sf.timeout, tvb(28, 2))
        t:add(sf.date, tvb(30, 7), date_text(tvb, 30))
        for i = 0, 2 do
            t:add(sf.weather, tvb(37 + i, 1))
        end
    elseif cmd == 4 then
        t:add(sf.mac, tvb(28, 6))
        t:add(sf.defence, tvb(34, 1))
        t:add(sf.modules, tvb(35, 1))
        for i = 0, 7 do
            t:add(sf.zone, tvb(38 + 10 * i, 1)):prepend_text("Zone " .. i .. ": ")
        end
    elseif cmd == 54 or cmd == 57 or (cmd == 55 and typ == 2) then
        t:add_le(sf.seq, tvb(28, 4))
        t:add_le(sf.total, tvb(32, 4))
        local count = tvb(36, 4):le_uint()
        local ci = t:add_le(sf.total_card, tvb(36, 4))
        t:add_le(sf.max, tvb(40, 4))
        t:add_le(sf.idx, tvb(44, 4))
        local fit = math.min(count, 50, math.floor((n - 48) / 24))
        if fit < count then
            ci:add_proto_expert_info(se.count, count .. " cards, " .. fit .. " in the datagram")
        end
        for i = 0, fit - 1 do
            local at = 48 + 24 * i
            local e = t:add(tvb(at, 24), "Card " .. i)
            e:add(sf.card, tvb(at, 4))
            e:add(sf.room, tvb(at + 4, 20), fixed_text(tvb, at + 4, 20))
        end
        pinfo.cols.info:append(string.format(", page %d/%d, %d cards", tvb(44, 4):le_uint(),
            tvb(40, 4):le_uint(), count))
    elseif cmd == 56 then
        local count = tvb(28, 2):le_uint()
        local ci = t:add_le(sf.log_count, tvb(28, 2))
        local fit = math.min(count, 8, math.floor((n - 30) / 11))
        if fit < count then
            ci:add_proto_expert_info(se.count, count .. " entries, " .. fit .. " in the datagram")
        end
        for i = 0, fit - 1 do
            local at = 30 + 11 * i
            local e = t:add(tvb(at, 11), "Entry " .. i)
            e:add(sf.card, tvb(at, 4))
            e:add(sf.date, tvb(at + 4, 7), date_text(tvb, at + 4))
        end
    elseif cmd == 66 then
        t:add(sf.mode, tvb(8, 1))
        t:add(sf.from, tvb(9, 20), fixed_text(tvb, 9, 20))
        t:add(sf.from_ip, tvb(29, 4))
        t:add(sf.to, tvb(33, 20), fixed_text(tvb, 33, 20))
        t:add(sf.to_ip, tvb(53, 4))
    elseif cmd == 155 and typ == 2 then
        t:add(sf.h_addr, tvb(28, 4))
        local count = tvb(32, 1):uint()
        local ci = t:add(sf.ips, tvb(32, 1))
        if count > 8 then
            ci:add_proto_expert_info(se.count, count .. " entries, the record holds 8")
        end
        for i = 0, math.min(count, 8) - 1 do
            local at = 33 + 24 * i
            local e = t:add(tvb(at, 24), "Entry " .. i)
            e:add(sf.q_name, tvb(at, 20), fixed_text(tvb, at, 19))
            e:add(sf.q_addr, tvb(at + 20, 4))
        end
    elseif cmd == 155 then
        t:add(sf.h_addr, tvb(28, 4))
        t:add(sf.q_to, tvb(32, 20), fixed_text(tvb, 32, 20))
        t:add(sf.t_addr, tvb(52, 4))
    elseif cmd == 171 then
        dissect_elevator(tvb, t, pinfo)
    end
end

function p_server.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol:set("VESKO-SERVER")
    local t = tree:add(p_server, tvb())
    if n < 8 then
        t:add_proto_expert_info(se.short, "Datagram of " .. n .. " bytes has no header")
        pinfo.cols.info:set("malformed")
        return n
    end
    local ci = t:add(sf.cid, tvb(0, 6), (tvb(0, 6):raw():gsub("[%c\128-\255]", ".")))
    if tvb(0, 6):raw() ~= "XXXCID" then
        ci:add_proto_expert_info(se.cid)
    end
    local cmd, typ = tvb(6, 1):uint(), tvb(7, 1):uint()
    local cmd_item = t:add(sf.cmd, tvb(6, 1))
    local type_item = t:add(sf.type, tvb(7, 1))
    if not CMD_NAMES[cmd] then
        cmd_item:add_proto_expert_info(se.cmd)
    end
    if not TYPE_NAMES[typ] then
        type_item:add_proto_expert_info(se.type)
    end
    pinfo.cols.info:set((CMD_NAMES[cmd] or ("command " .. cmd)) .. " " .. (TYPE_NAMES[typ] or ("type " .. typ)))
    local need = record_size(cmd, typ)
    if n < need then
        t:add_proto_expert_info(se.short, "Datagram of " .. n .. " bytes is shorter than the " .. need ..
            "-byte record")
        if cmd ~= 66 and n >= HEAD then
            t:add(sf.host, tvb(8, 20), fixed_text(tvb, 8, 20))
        end
        return n
    end
    if cmd ~= 66 then
        local host = fixed_text(tvb, 8, 20)
        t:add(sf.host, tvb(8, 20), host)
        pinfo.cols.info:append(" from " .. host)
    end
    dissect_record(tvb, t, pinfo, cmd, typ, n)
    return n
end

DissectorTable.get("udp.port"):add(SERVER_PORT, p_server)
-- The building server's time service answers SNTP on a port of its own as well.
local SERVER_TIME_PORT, NTP_PORT = 9123, 123
local ntp = DissectorTable.get("udp.port"):get_dissector(NTP_PORT)
if ntp then
    DissectorTable.get("udp.port"):add(SERVER_TIME_PORT, ntp)
end

------------------------------------------------------------------------------------
-- RS485 bus: slave IO boards (AF D0), extended-IO units (55 AA), lock board (AC)

local SLAVE_COMMANDS = {
    [1] = "CMD_INT", [2] = "CMD_HOOK", [3] = "CMD_ULOCK", [4] = "CMD_CALL", [5] = "CMD_RING",
    [6] = "CMD_STOP", [7] = "CMD_ANSWER", [32] = "CMD_IO", [33] = "CMD_HOOTER",
}
local INTERRUPT_NAMES = { [0] = "handset up", [1] = "handset down", [2] = "unlock button", [3] = "call button",
    [4] = "input changed" }
local EXIO_COMMANDS = { [0x8008] = "query", [0x8502] = "alarm report" }
local LOCK_COMMANDS = {
    [0] = "EACC_NONE", [1] = "EACC_LOCK", [2] = "EACC_QUERY", [3] = "EACC_CALL", [4] = "EACC_STOP",
    [5] = "EACC_DSTOP", [6] = "EACC_DLOCK",
}

local p_rs485 = Proto("vesko_rs485", "Vesko RS485 bus")
local rf = {
    kind = ProtoField.string("vesko_rs485.kind", "Frame"),
    length = ProtoField.uint8("vesko_rs485.length", "Length"),
    command = ProtoField.uint8("vesko_rs485.command", "Command", base.DEC, SLAVE_COMMANDS),
    address = ProtoField.uint8("vesko_rs485.address", "Address"),
    direction = ProtoField.uint8("vesko_rs485.direction", "Direction", base.DEC,
        { [0] = "request", [1] = "reply" }),
    payload = ProtoField.bytes("vesko_rs485.payload", "Payload", base.SPACE),
    interrupts = ProtoField.uint64("vesko_rs485.interrupts", "Interrupt word", base.HEX),
    interrupt = ProtoField.string("vesko_rs485.interrupt", "Interrupt"),
    input = ProtoField.uint8("vesko_rs485.input", "Input state"),
    hooter = ProtoField.uint8("vesko_rs485.hooter", "Hooter"),
    checksum = ProtoField.uint8("vesko_rs485.checksum", "Checksum", base.HEX),
    exio_command = ProtoField.uint16("vesko_rs485.exio.command", "Command", base.HEX, EXIO_COMMANDS),
    exio_bus = ProtoField.uint8("vesko_rs485.exio.bus", "Bus"),
    exio_unit = ProtoField.string("vesko_rs485.exio.unit", "Unit"),
    exio_zone = ProtoField.uint8("vesko_rs485.exio.zone", "Zone state"),
    exio_checksum = ProtoField.uint16("vesko_rs485.exio.checksum", "Checksum", base.HEX),
    lock_command = ProtoField.uint8("vesko_rs485.lock.command", "Command", base.DEC, LOCK_COMMANDS),
    lock_index = ProtoField.uint8("vesko_rs485.lock.index", "Lock"),
    lock_onoff = ProtoField.uint8("vesko_rs485.lock.onoff", "On/off"),
    lock_check = ProtoField.uint8("vesko_rs485.lock.check", "Check", base.HEX),
    junk = ProtoField.bytes("vesko_rs485.junk", "Not a frame", base.SPACE),
}
p_rs485.fields = rf
local re = {
    checksum = ProtoExpert.new("vesko_rs485.bad_checksum", "Checksum does not match", expert.group.CHECKSUM,
        expert.severity.ERROR),
    truncated = ProtoExpert.new("vesko_rs485.truncated", "Frame is cut short", expert.group.MALFORMED,
        expert.severity.ERROR),
    junk = ProtoExpert.new("vesko_rs485.not_a_frame", "Bytes that begin no frame", expert.group.MALFORMED,
        expert.severity.WARN),
    length = ProtoExpert.new("vesko_rs485.bad_length", "Length is below the frame's own size",
        expert.group.MALFORMED, expert.severity.ERROR),
}
p_rs485.experts = { re.checksum, re.truncated, re.junk, re.length }

-- Each returns the bytes it took (0 when the frame cannot be read).
local function slave_frame(tvb, t, at, n)
    local len = tvb(at + 2, 1):uint()
    if len < 7 then
        t:add_proto_expert_info(re.length, "Length " .. len .. " is below 7")
        return 0
    end
    if at + len > n then
        t:add_proto_expert_info(re.truncated, "Frame of " .. len .. " bytes, " .. (n - at) .. " here")
        return 0
    end
    local f = t:add(p_rs485, tvb(at, len), "Slave IO board frame")
    f:add(rf.kind, tvb(at, 2), "slave board")
    f:add(rf.length, tvb(at + 2, 1))
    local cmd = tvb(at + 3, 1):uint()
    f:add(rf.command, tvb(at + 3, 1))
    f:add(rf.address, tvb(at + 4, 1))
    local dir = tvb(at + 5, 1):uint()
    f:add(rf.direction, tvb(at + 5, 1))
    local plen = len - 7
    if plen > 0 then
        local p = tvb(at + 6, plen)
        f:add(rf.payload, p)
        if dir == 1 and cmd == 1 and plen == 8 then
            local word = p:le_uint64()
            local item = f:add_le(rf.interrupts, p)
            for b = 0, 4 do
                if word:band(UInt64(1):lshift(b)) ~= UInt64(0) then
                    item:add(rf.interrupt, p, INTERRUPT_NAMES[b])
                end
            end
        elseif dir == 1 and cmd == 32 and plen == 4 then
            for i = 0, 3 do
                f:add(rf.input, p(i, 1)):prepend_text("Input " .. i .. ": ")
            end
        elseif dir == 0 and cmd == 33 and plen == 1 then
            f:add(rf.hooter, p)
        end
    end
    local c = f:add(rf.checksum, tvb(at + len - 1, 1))
    if bit.band(sum_of(tvb, at, len - 1), 0xFF) ~= tvb(at + len - 1, 1):uint() then
        c:add_proto_expert_info(re.checksum)
    end
    f:append_text(": " .. (SLAVE_COMMANDS[cmd] or ("command " .. cmd)) .. " board " .. tvb(at + 4, 1):uint())
    return len
end

local function exio_frame(tvb, t, at, n)
    local len = tvb(at + 2, 1):uint()
    if len < 10 then
        t:add_proto_expert_info(re.length, "Length " .. len .. " is below 10")
        return 0
    end
    if at + len > n then
        t:add_proto_expert_info(re.truncated, "Frame of " .. len .. " bytes, " .. (n - at) .. " here")
        return 0
    end
    local f = t:add(p_rs485, tvb(at, len), "Extended-IO frame")
    f:add(rf.kind, tvb(at, 2), "extended IO")
    f:add(rf.length, tvb(at + 2, 1))
    f:add(rf.exio_bus, tvb(at + 4, 1))
    f:add(rf.address, tvb(at + 5, 1))
    local cmd = tvb(at + 6, 2):uint()
    f:add(rf.exio_command, tvb(at + 6, 2))
    if cmd == 0x8502 and len >= 27 then
        f:add(rf.exio_unit, tvb(at + 5, 1), tvb(at + 5, 1):uint() == 3 and "extension" or "main")
        for i = 0, 15 do
            f:add(rf.exio_zone, tvb(at + 9 + i, 1)):prepend_text("Zone " .. i .. ": ")
        end
    end
    local c = f:add(rf.exio_checksum, tvb(at + len - 2, 2))
    local want = bit.bxor(bit.band(sum_of(tvb, at, len - 2), 0xFFFF), 0x55AA)
    if want ~= tvb(at + len - 2, 2):uint() then
        c:add_proto_expert_info(re.checksum)
    end
    f:append_text(": " .. (EXIO_COMMANDS[cmd] or string.format("command 0x%04X", cmd)))
    return len
end

local function lock_frame(tvb, t, at, n)
    local len = tvb(at + 1, 1):uint()
    if len < 4 then
        t:add_proto_expert_info(re.length, "Length " .. len .. " is below 4")
        return 0
    end
    if at + len > n then
        t:add_proto_expert_info(re.truncated, "Frame of " .. len .. " bytes, " .. (n - at) .. " here")
        return 0
    end
    local f = t:add(p_rs485, tvb(at, len), "Lock-board frame")
    f:add(rf.kind, tvb(at, 1), "lock board")
    f:add(rf.length, tvb(at + 1, 1))
    local cmd = tvb(at + 2, 1):uint()
    f:add(rf.lock_command, tvb(at + 2, 1))
    if cmd == 1 and len == 6 then
        f:add(rf.lock_index, tvb(at + 3, 1))
        f:add(rf.lock_onoff, tvb(at + 4, 1))
    elseif len > 4 then
        f:add(rf.payload, tvb(at + 3, len - 4))
    end
    local c = f:add(rf.lock_check, tvb(at + len - 1, 1))
    if xor_of(tvb, at, len - 1) ~= tvb(at + len - 1, 1):uint() then
        c:add_proto_expert_info(re.checksum)
    end
    f:append_text(": " .. (LOCK_COMMANDS[cmd] or ("command " .. cmd)))
    return len
end

-- Bus bytes: the frames they hold, one after the other; bytes that begin none are
-- shown as such.
local function dissect_rs485(tvb, pinfo, tree)
    local n = tvb:len()
    local at = 0
    local names = {}
    while at < n do
        local b0 = tvb(at, 1):uint()
        local b1 = at + 1 < n and tvb(at + 1, 1):uint() or -1
        local used = 0
        if b0 == 0xAF and b1 == 0xD0 and at + 2 < n then
            used = slave_frame(tvb, tree, at, n)
            names[#names + 1] = used > 0 and (SLAVE_COMMANDS[tvb(at + 3, 1):uint()] or "slave board") or nil
        elseif b0 == 0x55 and b1 == 0xAA and at + 2 < n then
            used = exio_frame(tvb, tree, at, n)
            names[#names + 1] = used > 0 and "extended IO" or nil
        elseif b0 == 0xAC and at + 1 < n then
            used = lock_frame(tvb, tree, at, n)
            names[#names + 1] = used > 0 and "lock board" or nil
        end
        if used == 0 then
            local j = tree:add(rf.junk, tvb(at, n - at))
            j:add_proto_expert_info(re.junk, bytes_begin(n - at) .. " no frame: " ..
                hexbytes(tvb, at, math.min(n - at, 16)) .. (n - at > 16 and " ..." or ""))
            names[#names + 1] = "not a frame"
            break
        end
        at = at + used
    end
    return table.concat(names, ", ")
end

function p_rs485.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then
        return 0
    end
    pinfo.cols.protocol:set("VESKO-RS485")
    pinfo.cols.info:set(dissect_rs485(tvb, pinfo, tree))
    return tvb:len()
end

------------------------------------------------------------------------------------
-- UART bridge: raw bus bytes over UDP

local BRIDGE_IN, BRIDGE_OUT1, BRIDGE_OUT2 = 10060, 10061, 10062
local p_bridge = Proto("vesko_bridge", "Vesko UART bridge")
local brf = {
    direction = ProtoField.string("vesko_bridge.direction", "Direction"),
    bytes = ProtoField.bytes("vesko_bridge.bytes", "Bus bytes", base.SPACE),
}
p_bridge.fields = brf
local bre = {
    long = ProtoExpert.new("vesko_bridge.long", "Longer than 1024 bytes: the bridge cuts it", expert.group.PROTOCOL,
        expert.severity.WARN),
}
p_bridge.experts = { bre.long }

function p_bridge.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol:set("VESKO-BRIDGE")
    local n = tvb:len()
    local t = tree:add(p_bridge, tvb())
    local to_bus = pinfo.dst_port == BRIDGE_IN
    t:add(brf.direction, tvb(), to_bus and "to the bus" or "from the bus")
    if n == 0 then
        return 0
    end
    t:add(brf.bytes, tvb())
    if to_bus and n > 1024 then
        t:add_proto_expert_info(bre.long)
    end
    local what = dissect_rs485(tvb, pinfo, t)
    pinfo.cols.info:set((to_bus and "to the bus: " or "from the bus: ") .. what)
    return n
end

DissectorTable.get("udp.port"):add(BRIDGE_IN .. "-" .. BRIDGE_OUT2, p_bridge)

------------------------------------------------------------------------------------
-- MCU serial frames

local MCU_SYNC, MCU_D_SYNC = 0xA7, 0xA5
local MCU_STANDARD = {
    [1] = "MCU_IO", [2] = "MCU_KEY", [3] = "MCU_LED", [4] = "MCU_HOOTER", [48] = "MCU_AUDIO", [49] = "MCU_ADC",
    [50] = "MCU_EIO", [64] = "MCU_MEDICAL", [112] = "MCU_I2S_SR", [113] = "MCU_EX_INT", [114] = "MCU_I2S_RESET",
    [128] = "MCU_RS485_RW", [129] = "MCU_RS485_C", [130] = "MCU_RS485_M", [138] = "MCU_ETH", [139] = "MCU_SYS",
    [140] = "MCU_POWER", [144] = "MCU_EE_RD", [145] = "MCU_EE_WR", [160] = "MCU_BOOT", [161] = "MCU_REBOOT",
    [176] = "MCU_HEART", [177] = "MCU_VERSION",
}
local MCU_DOOR = {
    [1] = "MCU_D_BOOT", [2] = "MCU_D_CARD", [3] = "MCU_D_KEY", [4] = "MCU_D_EXIT", [5] = "MCU_D_SENSOR",
    [6] = "MCU_D_LOCK", [7] = "MCU_D_LCD_DRAW", [8] = "MCU_D_LCD_BL", [9] = "MCU_D_CALL", [10] = "MCU_D_LOCK2",
    [11] = "MCU_D_LIGHT", [64] = "MCU_D_AKEY_DISCARD", [65] = "MCU_D_RGB", [66] = "MCU_D_AKEY",
    [80] = "MCU_D_ECALL", [81] = "MCU_D_LCD", [83] = "MCU_D_ADC", [84] = "MCU_D_EIO", [85] = "MCU_D_IR",
    [87] = "MCU_D_IR2", [96] = "MCU_D_LED", [97] = "MCU_D_ETH", [98] = "MCU_D_USB", [99] = "MCU_D_HUB",
    [100] = "MCU_D_BUZZER", [101] = "MCU_D_POWER", [102] = "MCU_D_DI", [128] = "MCU_D_RS485_RW",
    [129] = "MCU_D_RS485_C", [130] = "MCU_D_RS485_M", [144] = "MCU_D_EE_RD", [145] = "MCU_D_EE_WR",
    [176] = "MCU_D_HEART", [177] = "MCU_D_VERSION",
}
local D_KEYS = "ABCD147*2580369#"
local RS485_BAUD = { [0] = 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 }
local MCU_FRAME_MAX = 2052

local p_mcu = Proto("vesko_mcu", "Vesko MCU serial link")
local mf = {
    variant = ProtoField.string("vesko_mcu.variant", "Variant"),
    sync = ProtoField.uint8("vesko_mcu.sync", "Sync", base.HEX),
    length = ProtoField.uint16("vesko_mcu.length", "Length"),
    code = ProtoField.uint8("vesko_mcu.code", "Code"),
    name = ProtoField.string("vesko_mcu.name", "Name"),
    payload = ProtoField.bytes("vesko_mcu.payload", "Payload", base.SPACE),
    check = ProtoField.uint8("vesko_mcu.check", "Check", base.HEX),
    key = ProtoField.string("vesko_mcu.key", "Key"),
    key_index = ProtoField.uint8("vesko_mcu.key_index", "Key index"),
    key_state = ProtoField.uint8("vesko_mcu.key_state", "Key state"),
    onoff = ProtoField.uint8("vesko_mcu.onoff", "On/off"),
    index = ProtoField.uint8("vesko_mcu.index", "Index"),
    version = ProtoField.string("vesko_mcu.version", "Version"),
    kind = ProtoField.uint8("vesko_mcu.kind", "MCU kind", base.DEC,
        { [0] = "SYS_MCU_NORMAL", [1] = "SYS_MCU_PSTN", [2] = "SYS_MCU_EAUD" }),
    adc = ProtoField.uint16("vesko_mcu.adc", "ADC value"),
    reading = ProtoField.int16("vesko_mcu.ir_reading", "IR reading"),
    period = ProtoField.uint8("vesko_mcu.ir_period", "IR period"),
    parity = ProtoField.uint8("vesko_mcu.rs485.parity", "Parity", base.DEC, { [0] = "none", [1] = "even",
        [2] = "odd" }),
    baud = ProtoField.uint32("vesko_mcu.rs485.baud", "Baud"),
    ee_offset = ProtoField.uint8("vesko_mcu.eeprom.offset", "EEPROM offset"),
    ee_length = ProtoField.uint8("vesko_mcu.eeprom.length", "EEPROM length"),
    inputs = ProtoField.bytes("vesko_mcu.inputs", "Input states", base.SPACE),
    junk = ProtoField.bytes("vesko_mcu.junk", "Not a frame", base.SPACE),
}
p_mcu.fields = mf
local me = {
    check = ProtoExpert.new("vesko_mcu.bad_check", "Check byte does not match: the receiver drops its buffer",
        expert.group.CHECKSUM, expert.severity.ERROR),
    truncated = ProtoExpert.new("vesko_mcu.truncated", "Frame is cut short", expert.group.MALFORMED,
        expert.severity.ERROR),
    length = ProtoExpert.new("vesko_mcu.bad_length", "Length no frame can have", expert.group.MALFORMED,
        expert.severity.ERROR),
    junk = ProtoExpert.new("vesko_mcu.not_a_frame", "Bytes that begin no frame", expert.group.MALFORMED,
        expert.severity.WARN),
    code = ProtoExpert.new("vesko_mcu.unknown_code", "No code of this variant", expert.group.PROTOCOL,
        expert.severity.WARN),
}
p_mcu.experts = { me.check, me.truncated, me.length, me.junk, me.code }

-- The payload of a frame whose meaning is known; MCU_RS485_RW carries bus bytes.
local function mcu_payload(tvb, pinfo, f, door, code, to_mcu, p, plen)
    local function need(k) return plen >= k end
    if code == 128 then
        dissect_rs485(p:tvb(), pinfo, f)
    elseif code == 176 then
        return
    elseif code == 177 and not to_mcu and need(3) then
        f:add(mf.version, p(0, 3), p(0, 1):uint() .. "." .. p(1, 1):uint() .. "." .. p(2, 1):uint())
    elseif code == 129 and to_mcu and need(2) then
        f:add(mf.parity, p(0, 1))
        f:add(mf.baud, p(1, 1), RS485_BAUD[p(1, 1):uint()] or 0)
    elseif door then
        if code == 3 and need(1) then
            local i = p(0, 1):uint()
            f:add(mf.key_index, p(0, 1))
            f:add(mf.key, p(0, 1), i < #D_KEYS and D_KEYS:sub(i + 1, i + 1) or "?")
        elseif (code == 6 or code == 10) and need(1) then
            f:add(mf.onoff, p(0, 1))
        elseif code == 11 and need(2) then
            f:add(mf.index, p(0, 1))
            f:add(mf.onoff, p(1, 1))
        elseif code == 83 and need(2) then
            f:add_le(mf.adc, p(0, 2))
        elseif code == 87 and to_mcu and need(1) then
            f:add(mf.period, p(0, 1))
        elseif code == 87 and need(2) then
            f:add_le(mf.reading, p(0, 2))
        end
    else
        if code == 2 and need(2) then
            f:add(mf.key_index, p(0, 1))
            f:add(mf.key_state, p(1, 1))
        elseif code == 3 and need(2) then
            f:add(mf.index, p(0, 1))
            f:add(mf.onoff, p(1, 1))
        elseif (code == 4 or code == 140) and need(1) then
            f:add(mf.onoff, p(0, 1))
        elseif code == 1 and not to_mcu then
            f:add(mf.inputs, p)
        elseif code == 49 and need(2) then
            f:add_le(mf.adc, p(0, 2))
        elseif code == 139 and not to_mcu and need(1) then
            f:add(mf.kind, p(0, 1))
        elseif code == 144 and to_mcu and need(2) then
            f:add(mf.ee_offset, p(0, 1))
            f:add(mf.ee_length, p(1, 1))
        end
    end
end

-- Line bytes: the frames they hold; to_mcu tells commands from events (nil: unknown).
local function dissect_mcu(tvb, pinfo, tree, to_mcu)
    local n = tvb:len()
    local at = 0
    local names = {}
    while at < n do
        local sync = tvb(at, 1):uint()
        if sync ~= MCU_SYNC and sync ~= MCU_D_SYNC then
            local j = tree:add(mf.junk, tvb(at, n - at))
            j:add_proto_expert_info(me.junk, bytes_begin(n - at) .. " no frame: " ..
                hexbytes(tvb, at, math.min(n - at, 16)) .. (n - at > 16 and " ..." or ""))
            names[#names + 1] = "not a frame"
            break
        end
        if n - at < 5 then
            tree:add_proto_expert_info(me.truncated, "Frame head cut short: " .. (n - at) .. " bytes")
            names[#names + 1] = "cut short"
            break
        end
        local len = tvb(at + 1, 2):le_uint()
        if len < 5 or len > MCU_FRAME_MAX then
            tree:add_proto_expert_info(me.length, "Length " .. len .. " is not 5 to " .. MCU_FRAME_MAX)
            names[#names + 1] = "bad length"
            break
        end
        if at + len > n then
            tree:add_proto_expert_info(me.truncated, "Frame of " .. len .. " bytes, " .. (n - at) .. " here")
            names[#names + 1] = "cut short"
            break
        end
        local door = sync == MCU_D_SYNC
        local code = tvb(at + 3, 1):uint()
        local name = (door and MCU_DOOR or MCU_STANDARD)[code]
        local f = tree:add(p_mcu, tvb(at, len))
        f:add(mf.variant, tvb(at, 1), door and "door station" or "standard")
        f:add(mf.sync, tvb(at, 1))
        f:add_le(mf.length, tvb(at + 1, 2))
        f:add(mf.code, tvb(at + 3, 1))
        local ni = f:add(mf.name, tvb(at + 3, 1), name or "?")
        if not name then
            ni:add_proto_expert_info(me.code)
        end
        local plen = len - 5
        if plen > 0 then
            local p = tvb(at + 4, plen)
            f:add(mf.payload, p)
            mcu_payload(tvb, pinfo, f, door, code, to_mcu, p, plen)
        end
        local c = f:add(mf.check, tvb(at + len - 1, 1))
        if xor_of(tvb, at, len) ~= 0 then
            c:add_proto_expert_info(me.check)
        end
        f:append_text(": " .. (name or ("code " .. code)))
        names[#names + 1] = name or ("code " .. code)
        at = at + len
    end
    return table.concat(names, ", ")
end

function p_mcu.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then
        return 0
    end
    pinfo.cols.protocol:set("VESKO-MCU")
    pinfo.cols.info:set(dissect_mcu(tvb, pinfo, tree, nil))
    return tvb:len()
end

------------------------------------------------------------------------------------
-- The simulator's capture records (link type USER0)
--
--   offset 0   kind       1 an Ethernet frame as captured, 2 MCU line bytes, 3 RS485 bus bytes
--   offset 1   direction  0 to the terminal, 1 from the terminal, 2 seen on an interface
--   offset 2   n          length of the port's name
--   offset 3   port       n bytes: "/dev/ttyS3", "rs485", "lo", "eth0" ...
--   3 + n      the bytes

local KIND_NAMES = { [1] = "Ethernet frame", [2] = "MCU line", [3] = "RS485 bus" }
local DIRECTION_NAMES = { [0] = "to the terminal", [1] = "from the terminal", [2] = "seen on the interface" }

local p_capture = Proto("vesko_capture", "Vesko simulator capture record")
local cf = {
    kind = ProtoField.uint8("vesko_capture.kind", "Kind", base.DEC, KIND_NAMES),
    direction = ProtoField.uint8("vesko_capture.direction", "Direction", base.DEC, DIRECTION_NAMES),
    port = ProtoField.string("vesko_capture.port", "Port"),
}
p_capture.fields = cf
local ce = {
    short = ProtoExpert.new("vesko_capture.short", "Record is shorter than its header", expert.group.MALFORMED,
        expert.severity.ERROR),
    kind = ProtoExpert.new("vesko_capture.unknown_kind", "Unknown kind of record", expert.group.MALFORMED,
        expert.severity.ERROR),
}
p_capture.experts = { ce.short, ce.kind }

local eth = Dissector.get("eth_withoutfcs")

function p_capture.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    local t = tree:add(p_capture, tvb())
    if n < 3 or n < 3 + tvb(2, 1):uint() then
        t:add_proto_expert_info(ce.short)
        pinfo.cols.protocol:set("VESKO-CAPTURE")
        pinfo.cols.info:set("malformed")
        return n
    end
    local kind, dir, plen = tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(2, 1):uint()
    local port = tvb(3, plen):raw()
    t:add(cf.kind, tvb(0, 1))
    t:add(cf.direction, tvb(1, 1))
    t:add(cf.port, tvb(2, plen + 1), port)
    t:append_text(": " .. (KIND_NAMES[kind] or "?") .. " " .. port .. ", " .. (DIRECTION_NAMES[dir] or "?"))
    local at = 3 + plen
    if not KIND_NAMES[kind] then
        t:add_proto_expert_info(ce.kind)
        pinfo.cols.protocol:set("VESKO-CAPTURE")
        pinfo.cols.info:set("malformed")
        return n
    end
    if at >= n then
        return n
    end
    local rest = tvb(at):tvb()
    if kind == 1 then
        eth:call(rest, pinfo, tree)
    elseif kind == 2 then
        pinfo.cols.protocol:set("VESKO-MCU")
        local what = dissect_mcu(rest, pinfo, tree, dir == 1)
        pinfo.cols.info:set(port .. (dir == 1 and " -> " or " <- ") .. what)
    else
        pinfo.cols.protocol:set("VESKO-RS485")
        local what = dissect_rs485(rest, pinfo, tree)
        pinfo.cols.info:set(port .. (dir == 1 and " -> " or " <- ") .. what)
    end
    return n
end

DissectorTable.get("wtap_encap"):add((wtap_encaps or wtap).USER0, p_capture)
