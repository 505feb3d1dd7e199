-- Overdue clients whose names, POPs, cities and contacts are what an ERP's staff may type: quotes,
-- backslashes, commas, brackets, spaces at the ends, tabs, emoji, and texts longer than Zabbix
-- takes in an item name, a tag value or a graph name. Loaded after the sample or a generated ERP
-- by scripts/zabbix-e2e (ids from 990001 up, contacts from 2100000001: clear of the sample and of
-- a generated ERP of up to 790,000 clients), which checks that every one of them
-- gets its items and values. A title of client 990099, which has no client record, stands for a
-- client deleted from the ERP.
SET client_encoding = 'UTF8';

INSERT INTO admcore_cidade (codigo, cidade) VALUES
    ('9900001', 'Cidade "Aspas"'),
    ('9900002', 'Vila \ Nova\'),
    ('9900003', 'Brasília, DF'),
    ('9900004', 'Santos '),
    ('9900005', 'Santos'),
    ('9900006', repeat('Cidade Comprida ', 18) || 'Um'),
    ('9900007', repeat('Cidade Comprida ', 18) || 'Dois'),
    ('9900008', 'Jaguaré 🌵 [Zona Oeste]'),
    ('9900009', E'Tab\tCidade');

INSERT INTO admcore_pop (id, codigo, cidade) VALUES
    (990001, 9900001, 'POP "Aspas"'),
    (990002, 9900002, 'C:\Rede\'),
    (990003, 9900003, 'Centro, Sul'),
    (990004, 9900004, 'POP Norte '),
    (990005, 9900005, 'POP Norte'),
    (990006, 9900006, repeat('POP Comprido ', 23) || 'Um'),
    (990007, 9900007, repeat('POP Comprido ', 23) || 'Dois'),
    (990008, 9900008, '🚀 Fibra 100%'),
    (990009, 9900009, ' Leste');

INSERT INTO admcore_endereco (id, bairro) VALUES
    (990001, 'Bairro "x" \ ,'),
    (990002, repeat('Bairro ', 50));

INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES
    (990001, 'Bar "do Zé" Ltda', '11.111.111/0001-11'),
    (990002, 'Oficina C:\Temp\', '22.222.222/0001-22'),
    (990003, 'Silva, Souza & Cia', '333.333.333-33'),
    (990004, 'Mercado Norte ', '444.444.444-44'),
    (990005, 'Mercado Norte', '555.555.555-55'),
    (990006, repeat('Razão Social Muito Longa ', 12), '666.666.666-66'),
    (990007, repeat('Razão Social Muito Longa ', 12) || '2', '777.777.777-77'),
    (990008, 'Açaí 🍇 [Filial] 50%', '888.888.888-88'),
    (990009, E'Linha\nQuebrada', NULL);

INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES
    (990001, 990001, 990001),
    (990002, 990002, 990002),
    (990003, 990003, 990001),
    (990004, 990004, 990002),
    (990005, 990005, 990001),
    (990006, 990006, 990002),
    (990007, 990007, 990001),
    (990008, 990008, 990002),
    (990009, 990009, NULL);

INSERT INTO admcore_contato (id, contato) VALUES
    (2100000001, '(11) 9 "8888" \ 7777'),
    (2100000002, repeat('contato@exemplo.com.br ', 14));

INSERT INTO admcore_clientecontato (cliente_id, contato_id) VALUES
    (990001, 2100000001),
    (990002, 2100000002),
    (990006, 2100000002);

INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro)
SELECT id, id, '2022-01-01 08:00:00' FROM generate_series(990001, 990009) AS id;
-- and a client in every POP at once: its cities, joined, are longer than a tag value
INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro)
SELECT 990008, id, '2023-01-01 08:00:00' FROM generate_series(990001, 990007) AS id;

INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento)
SELECT id, 100 + id % 100, 1, CURRENT_DATE - (id % 100), CURRENT_DATE - 60 + time '08:00'
FROM generate_series(990001, 990009) AS id
UNION ALL
SELECT 990099, 12.34, 1, CURRENT_DATE - 3, CURRENT_DATE - 33 + time '08:00';
